/*
 * Forks a child onto a new pseudo-terminal, gathers its output until the streams close or 30
 * seconds have passed, then reaps it and reports its exit code. The argument and environment
 * arrays are built before the fork, so the child has little left to do before execve. Standard
 * error takes a separate pipe only on request; otherwise both pipe ends stay at -1.
 */
#include "harness/terminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace lumbra::testing {

TerminalResult run_on_terminal(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                               bool stderr_on_terminal) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = env.entries();
  auto argv = c_string_array(argv_strings);
  auto envp = c_string_array(env_strings);

  int err_pipe[2] = {-1, -1};
  if (!stderr_on_terminal && pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    termios settings{};
    if (tcgetattr(STDOUT_FILENO, &settings) == 0) {
      settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(STDOUT_FILENO, TCSANOW, &settings);
    }
    // The copy made by dup2 lacks O_CLOEXEC, so it survives execve while the pipe's original
    // descriptors close.
    if (!stderr_on_terminal) dup2(err_pipe[1], STDERR_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report end of file.
  if (!stderr_on_terminal) close(err_pipe[1]);

  // Reads until each end is closed; a pseudo-terminal master reports EIO
  // once the child side is closed.
  TerminalResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (!read_until_closed(master, result.terminal, err_pipe[0], result.piped_err, deadline)) kill(pid, SIGKILL);
  close(master);
  if (err_pipe[0] >= 0) close(err_pipe[0]);

  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal, the SIGKILL above included, keeps exit_code at -1; a failed execve
  // shows as 127.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace lumbra::testing
