// Running a program with its standard output on a real pseudo-terminal, for
// behaviour that depends on whether a stream is a terminal.
#pragma once

#include <string>
#include <vector>

#include "harness/process.hpp"

namespace lumbra::testing {

struct TerminalResult {
  int exit_code = -1;     // -1 when ended by a signal
  std::string terminal;   // what reached the terminal, byte for byte
  std::string piped_err;  // standard error when it was not on the terminal
};

// Runs `program` with standard input and output on a new pseudo-terminal.
// Standard error goes to the terminal too, or to a pipe when
// `stderr_on_terminal` is false. The terminal passes bytes through unchanged
// (no "\n" to "\r\n").
TerminalResult run_on_terminal(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                               bool stderr_on_terminal = true);

}  // namespace lumbra::testing
