// Running the system tools this program drives (systemctl, systemd-run) and
// describing how they ended.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumbra {

struct ChildOutcome {
  int wait_status = 0;          // as waitpid(2) reports it
  std::string standard_output;  // captured so that it never reaches our own stdout
  std::string standard_error;

  // True only for a normal exit with code 0.
  [[nodiscard]] bool succeeded() const;
};

// Runs `argv` (argv[0] looked up on the inherited PATH) with our environment
// and working directory, standard input from /dev/null and both output
// streams captured in full, and waits for it to end. Fails only when the child
// cannot be started or watched, with the operating system's error.
[[nodiscard]] Result<ChildOutcome> run_child(const std::vector<std::string>& argv);

// The same, but a child still running `bound` after its start (on the
// monotonic clock, which no clock step moves) is killed with SIGKILL and
// reaped. Its outcome is then that of any killed child, with what it wrote
// until then; the caller reports it as such.
[[nodiscard]] Result<ChildOutcome> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds bound);

// How a child ended: "exit status: 5", "signal: 9 (SIGKILL)", or
// "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string termination_text(int wait_status);

// "{command} failed: {termination text} {standard error}", the standard error
// decoded lossily and kept untrimmed.
[[nodiscard]] UpdateError child_failure(std::string_view command, const ChildOutcome& outcome);

}  // namespace lumbra
