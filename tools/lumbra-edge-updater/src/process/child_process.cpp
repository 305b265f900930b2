#include "process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "base/unique_fd.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): not every libc header declares it

namespace lumbra {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec, so that only the ends dup2'ed onto the child's standard
  // streams reach it, and no other child ever holds them open.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return UpdateError::from_errno(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnPlan {
 public:
  SpawnPlan() = default;
  ~SpawnPlan() {
    if (actions_ready_) (void)::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) (void)::posix_spawnattr_destroy(&attributes_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Standard input from /dev/null, standard output and error into the pipes,
  // and SIGPIPE back to its default: we ignore it ourselves, and an ignored
  // disposition would otherwise survive the exec.
  int prepare(int stdout_fd, int stderr_fd) {
    if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) return error;
    actions_ready_ = true;
    if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) return error;
    attributes_ready_ = true;

    if (const int error = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        error != 0) {
      return error;
    }
    if (const int error = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO); error != 0) {
      return error;
    }
    if (const int error = ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO); error != 0) {
      return error;
    }
    sigset_t defaulted;
    ::sigemptyset(&defaulted);
    ::sigaddset(&defaulted, SIGPIPE);
    if (const int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaulted); error != 0) return error;
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }

  // posix_spawnp reports a failed PATH lookup or exec as its return value.
  int spawn(pid_t& pid, const std::vector<std::string>& argv) const {
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    pointers.reserve(copies.size() + 1);
    for (auto& argument : copies) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return ::posix_spawnp(&pid, pointers[0], &actions_, &attributes_, pointers.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// A started child, reaped exactly once even when we leave early.
class StartedChild {
 public:
  explicit StartedChild(pid_t pid) : pid_(pid) {}
  ~StartedChild() { (void)wait(); }
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;

  // A child that has already ended but is not yet reaped is unharmed: its
  // status stays the one it ended with.
  void kill() const {
    if (!reaped_) (void)::kill(pid_, SIGKILL);
  }

  Result<int> wait() {
    if (reaped_) return status_;
    reaped_ = true;
    while (::waitpid(pid_, &status_, 0) < 0) {
      if (errno != EINTR) return UpdateError::from_errno(errno);
    }
    return status_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// How long poll may wait: until the deadline (rounded up, so that it never
// wakes just before it and spins), or for ever without one.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, std::numeric_limits<int>::max()));
}

// The child's standard output and standard error, read together so that a
// child filling one pipe while we wait on the other cannot deadlock us.
class OutputReader {
 public:
  OutputReader(const UniqueFd& stdout_fd, const UniqueFd& stderr_fd, ChildOutcome& outcome)
      : watched_{{{stdout_fd.get(), POLLIN, 0}, {stderr_fd.get(), POLLIN, 0}}},
        sinks_{&outcome.standard_output, &outcome.standard_error} {}

  // Reads until the child has closed both pipes (true), or until the
  // deadline has passed (false).
  Result<bool> read_to_end(const Deadline& deadline) {
    while (open()) {
      if (deadline && Clock::now() >= *deadline) return false;
      const int ready = ::poll(watched_.data(), watched_.size(), poll_timeout(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return UpdateError::from_errno(errno);
      read_ready();
    }
    return true;
  }

  // Takes what a killed child left in the pipes without waiting for more: a
  // process it started may still hold them open. A few reads at most, so a
  // writer that never stops cannot hold us either.
  void take_what_is_left() {
    for (int round = 0; round < kRoundsLeft && open(); ++round) {
      if (::poll(watched_.data(), watched_.size(), 0) <= 0) return;
      read_ready();
    }
  }

 private:
  static constexpr int kRoundsLeft = 64;

  [[nodiscard]] bool open() const { return watched_[0].fd >= 0 || watched_[1].fd >= 0; }

  void read_ready() {
    for (std::size_t i = 0; i < watched_.size(); ++i) {
      if (watched_[i].fd < 0 || watched_[i].revents == 0) continue;
      const ssize_t count = ::read(watched_[i].fd, buffer_.data(), buffer_.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        watched_[i].fd = -1;  // end of stream; poll skips negative descriptors
        continue;
      }
      sinks_[i]->append(buffer_.data(), static_cast<std::size_t>(count));
    }
  }

  std::array<pollfd, 2> watched_;
  std::array<std::string*, 2> sinks_;
  std::array<char, 16384> buffer_{};
};

Result<ChildOutcome> run_child_until(const std::vector<std::string>& argv, const Deadline& deadline) {
  auto stdout_pipe = make_pipe();
  if (!stdout_pipe) return stdout_pipe.error();
  auto stderr_pipe = make_pipe();
  if (!stderr_pipe) return stderr_pipe.error();

  SpawnPlan plan;
  if (const int error = plan.prepare(stdout_pipe->write_end.get(), stderr_pipe->write_end.get()); error != 0) {
    return UpdateError::from_errno(error);
  }
  pid_t pid = -1;
  if (const int error = plan.spawn(pid, argv); error != 0) return UpdateError::from_errno(error);
  StartedChild child(pid);

  // Our copies of the write ends must go, or we would never see end of file.
  stdout_pipe->write_end.reset();
  stderr_pipe->write_end.reset();

  ChildOutcome outcome;
  OutputReader reader(stdout_pipe->read_end, stderr_pipe->read_end, outcome);
  const auto ended = reader.read_to_end(deadline);
  if (ended && !*ended) {
    child.kill();
    (void)child.wait();
    reader.take_what_is_left();
  }
  // Closing the read ends lets a child still writing to them finish (with
  // EPIPE) instead of blocking forever, whatever happened while reading.
  stdout_pipe->read_end.reset();
  stderr_pipe->read_end.reset();
  const auto status = child.wait();
  if (!ended) return ended.error();
  if (!status) return status.error();
  outcome.wait_status = *status;
  return outcome;
}

}  // namespace

bool ChildOutcome::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<ChildOutcome> run_child(const std::vector<std::string>& argv) { return run_child_until(argv, std::nullopt); }

Result<ChildOutcome> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  return run_child_until(argv, Clock::now() + bound);
}

std::string termination_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal_number);
    if (const char* abbreviation = ::sigabbrev_np(signal_number); abbreviation != nullptr) {
      text += " (SIG";
      text += abbreviation;
      text += ')';
    }
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(wait_status);
}

UpdateError child_failure(std::string_view command, const ChildOutcome& outcome) {
  std::string message(command);
  message += " failed: ";
  message += termination_text(outcome.wait_status);
  message += ' ';
  message += decode_utf8_lossy(outcome.standard_error);
  return UpdateError(std::move(message));
}

}  // namespace lumbra
