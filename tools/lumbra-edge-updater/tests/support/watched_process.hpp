// A child that a test watches step by step: it reads the child's standard
// output line by line, can close its end of that pipe as a reader that goes
// away would, and can kill the child at a moment of its choosing. The child
// leads a process group of its own; whatever is left of that group is killed
// when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace lumbra::testing {

class WatchedProcess {
 public:
  WatchedProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env);
  ~WatchedProcess();
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  // The next line of standard output without its line feed; nullopt at the
  // end of the output or when nothing came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads lines until one starts with `prefix`; false if none came in time.
  bool read_until(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void close_stdout();
  // Sends `signal` to the child alone, not to its own children.
  void kill(int signal) const;
  // Waits for the child to end (killing its group after `timeout`): its exit
  // code or signal, and everything it wrote to standard error.
  ProcessResult wait(std::chrono::seconds timeout = std::chrono::seconds(20));

 private:
  TempDir scratch_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdout_fd_ = -1;
  std::string buffer_;
};

}  // namespace lumbra::testing
