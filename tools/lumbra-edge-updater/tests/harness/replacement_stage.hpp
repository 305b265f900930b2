// A fixture for tests of the replacement stage run in the test process: the
// sandbox's bin dir and stand-ins, with the sandbox's environment made this
// process's for each run of the stage.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness/captured_output.hpp"
#include "harness/process.hpp"
#include "harness/sandbox.hpp"
#include "harness/scoped_env.hpp"
#include "install/replacement.hpp"
#include "progress/reporter.hpp"

namespace lumbra::testing {

inline constexpr const char* kNewBinary =
    "\x7f"
    "ELF new build";
inline constexpr const char* kOldBinary =
    "\x7f"
    "ELF old build";

class ReplacementStage : public ::testing::Test, public Sandbox {
 protected:
  struct StageRun {
    Status status;
    std::string out;
  };

  [[nodiscard]] std::string staged(const std::string& name) const {
    return (bin_dir() / (name + ".tmp.1765791234567")).string();
  }
  [[nodiscard]] std::string installed(const std::string& name) const { return (bin_dir() / name).string(); }

  // Stages the new build of `name` and runs the stage on it.
  StageRun replace(const std::string& name, bool json_mode = false) {
    write_file(staged(name), kNewBinary);
    return run_stage(name, staged(name), installed(name), json_mode);
  }

  // Runs the stage for the target `name` in this process, in the sandbox's
  // environment, with what it writes to standard output captured.
  StageRun run_stage(const std::string& name, const std::string& staged_path, const std::string& installed_path,
                     bool json_mode = false) {
    const ScopedEnv as_the_tool_runs(environment());
    const CapturedOutput output;
    Status status = replace_installed_binary(*find_supported_target(name), staged_path, installed_path,
                                             *progress_reporter_for(json_mode));
    return {std::move(status), output.out()};
  }
};

}  // namespace lumbra::testing
