// A fixture for tests of the replacement stage run in the test process: a
// real bin dir, and stand-ins for systemctl and systemd-run first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/replacement.hpp"
#include "progress/reporter.hpp"
#include "support/captured_output.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/standins.hpp"

namespace lumbra::testing {

using Calls = std::vector<std::vector<std::string>>;

inline constexpr const char* kNewBinary =
    "\x7f"
    "ELF new build";
inline constexpr const char* kOldBinary =
    "\x7f"
    "ELF old build";

inline int mode_of(const std::filesystem::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
  return static_cast<int>(metadata.st_mode & 07777);
}

// The replacement stage run in this process against a real bin dir, with
// stand-ins for systemctl and systemd-run first on PATH.
class ReplacementStage : public ::testing::Test {
 protected:
  struct StageRun {
    Status status;
    std::string out;
  };

  void SetUp() override {
    std::filesystem::create_directories(bin_);
    standins_.apply_to(env_);
  }

  // Makes the stand-in called as `on` ("systemctl stop") fail.
  void fail(const std::string& on, const std::string& stderr_text, int exit_code, const std::string& signal = "") {
    env_.set("LUMBRA_STANDIN_FAIL_ON", on);
    env_.set("LUMBRA_STANDIN_STDERR", stderr_text);
    env_.set("LUMBRA_STANDIN_EXIT", std::to_string(exit_code));
    if (!signal.empty()) env_.set("LUMBRA_STANDIN_SIGNAL", signal);
  }

  [[nodiscard]] std::string staged(const std::string& name) const {
    return (bin_ / (name + ".tmp.1765791234567")).string();
  }
  [[nodiscard]] std::string installed(const std::string& name) const { return (bin_ / name).string(); }

  // Stages the new build of `name` and runs the stage on it.
  StageRun replace(const std::string& name, bool json_mode = false) {
    write_file(staged(name), kNewBinary);
    const CapturedOutput output;
    Status status = replace_installed_binary(*find_supported_target(name), staged(name), installed(name),
                                             *progress_reporter_for(json_mode));
    return {std::move(status), output.out()};
  }

  [[nodiscard]] Calls calls() const { return standins_.calls(); }

  TempDir temp_;
  std::filesystem::path bin_ = temp_.path() / "bin";
  Standins standins_{temp_.path(), {"systemctl", "systemd-run"}};
  ScopedEnv env_;
};

}  // namespace lumbra::testing
