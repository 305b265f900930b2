#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace lumbra::testing {
namespace {

std::vector<char*> to_argv(std::vector<std::string>& strings) {
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// Reads both descriptors until each reports end of file (a pseudo-terminal
// master reports EIO once the child side is closed) or the time is up.
void drain(int terminal_fd, int err_fd, TerminalResult& result, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{terminal_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = err_fd >= 0 ? 2 : 1;
  char buffer[4096];
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.terminal : result.piped_err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

TerminalResult run_on_terminal(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                               bool stderr_on_terminal) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = env.entries();
  auto argv = to_argv(argv_strings);
  auto envp = to_argv(env_strings);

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
    if (!stderr_on_terminal) dup2(err_pipe[1], STDERR_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (!stderr_on_terminal) close(err_pipe[1]);

  TerminalResult result;
  drain(master, err_pipe[0], result, pid);
  close(master);
  if (err_pipe[0] >= 0) close(err_pipe[0]);

  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace lumbra::testing
