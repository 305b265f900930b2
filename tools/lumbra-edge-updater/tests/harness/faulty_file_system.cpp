/*
 * Runs faultfs as a child process that mounts a mirror of a backing folder, and talks to it over
 * two pipes: one command line out, one answer line back. The constructor prepares both folders and
 * starts the daemon; when faultfs is absent or the mount does not come up, it records a reason so
 * that a test can skip. Faults and counters go through command(), which turns a missing or refused
 * answer into a test failure. Shutdown rests on closing the daemon's standard input.
 */
#include "harness/faulty_file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

constexpr long kFuseSuperMagic = 0x65735546;
constexpr int kAnswerTimeoutMs = 10'000;

std::string faultfs_path() {
#ifdef LUMBRA_FAULTFS_PATH
  return LUMBRA_FAULTFS_PATH;
#else
  return {};
#endif
}

bool is_fuse_mount(const fs::path& path) {
  struct statfs status {};
  return statfs(path.c_str(), &status) == 0 && status.f_type == kFuseSuperMagic;
}

// Whether /proc/self/mountinfo lists a faultfs mount on `path`.
bool faultfs_mounted_on(const fs::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "id parent major:minor root mount-point options... - type source ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == path.string() && line.find(" - fuse.faultfs ") != std::string::npos) return true;
  }
  return false;
}

std::string termination_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Waits up to `timeout` for `pid` to end; its wait status, or nullopt.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// dir_ is declared before both paths, so it exists when they are derived from it. A mount point
// passed in lies outside dir_ and is not removed with it.
FaultyFileSystem::FaultyFileSystem(const std::optional<fs::path>& mount_point)
    : backing_(dir_.path() / "backing"), mount_point_(mount_point.value_or(dir_.path() / "mount")) {
  fs::create_directories(backing_);
  fs::create_directories(mount_point_);
  const std::string program = faultfs_path();
  if (program.empty()) {
    unavailable_ = "faultfs was not built: libfuse3-dev is missing (scripts/setup/install-deps.sh installs it)";
    return;
  }
  start(program);
}

void FaultyFileSystem::start(const std::string& program) {
  int to_daemon[2];
  int from_daemon[2];
  // Close-on-exec keeps these ends out of other programs the test starts. One that inherited the
  // write end of to_daemon would keep faultfs from seeing its input end, and stop() would time
  // out.
  if (pipe2(to_daemon, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(from_daemon, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // A memory file, unlike a pipe, needs no reader while faultfs runs and can still be read after
  // it has ended.
  daemon_stderr_ = memfd_create("faultfs-stderr", MFD_CLOEXEC);
  if (daemon_stderr_ < 0) throw std::runtime_error("memfd_create failed");
  std::vector<std::string> arguments{program, backing_.string(), mount_point_.string()};
  const auto argv = c_string_array(arguments);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(to_daemon[0], STDIN_FILENO);
    dup2(from_daemon[1], STDOUT_FILENO);
    dup2(daemon_stderr_, STDERR_FILENO);
    // Nothing else of the test's: a pipe end held here would never close.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    // Reached only when execv fails. The closed pipe then ends read_line at once, and the reason
    // in unavailable_ says "exit status 127".
    _exit(127);
  }
  close(to_daemon[0]);
  // With this end still open here, a faultfs that dies would not show as end of file, and
  // read_line would wait out its whole timeout.
  close(from_daemon[1]);
  to_daemon_ = to_daemon[1];
  from_daemon_ = from_daemon[0];

  // "ready" comes once the mount exists; the kernel then holds every call
  // on it until faultfs has taken the session up, so a statfs that sees
  // FUSE means the mount answers.
  const auto ready = read_line(kAnswerTimeoutMs);
  if (ready == "ready" && is_fuse_mount(mount_point_)) {
    reset_counts();  // that statfs is not the test's
    return;
  }
  // Stopping first lets faultfs finish writing its errors before they are read. A clean exit gives
  // nullopt, which the text shows as "no answer".
  const auto ended = stop();
  unavailable_ = "cannot mount FUSE here (it needs /dev/fuse and root); faultfs: " + ended.value_or("no answer") +
                 ": " + daemon_stderr();
}

FaultyFileSystem::~FaultyFileSystem() {
  // pid_ is positive only between the fork and stop(), so a start that failed is not stopped
  // twice. The mount must go before dir_ is destroyed, whose removal would otherwise walk through
  // it into the backing folder.
  if (pid_ > 0) {
    if (const auto ended = stop()) ADD_FAILURE() << "faultfs ended badly: " << *ended << ": " << daemon_stderr();
  }
  if (daemon_stderr_ >= 0) close(daemon_stderr_);
}

std::optional<std::string> FaultyFileSystem::stop() {
  // faultfs unmounts (lazily, so files left open do not keep it) and ends
  // when its standard input does.
  close(std::exchange(to_daemon_, -1));
  close(std::exchange(from_daemon_, -1));
  // Needs a running daemon: with pid_ at -1, waitpid would take any child of the test.
  const pid_t pid = std::exchange(pid_, -1);
  std::optional<std::string> trouble;
  if (const auto status = wait_for_exit(pid, std::chrono::seconds(10)); !status) {
    kill(pid, SIGKILL);
    (void)wait_for_exit(pid, std::chrono::seconds(10));
    trouble = "still running after 10 s, killed";
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    trouble = termination_text(*status);
  }
  // One that did not end well may leave its mount behind, cut off from it.
  if (trouble && faultfs_mounted_on(mount_point_)) umount2(mount_point_.c_str(), MNT_DETACH);
  return trouble;
}

std::optional<std::string> FaultyFileSystem::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // received_ may hold more than one line. From "ok\nok 5" this returns "ok" and keeps "ok 5"
    // until its line feed arrives.
    if (const std::size_t end = received_.find('\n'); end != std::string::npos) {
      std::string line = received_.substr(0, end);
      received_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{from_daemon_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    // Both a timeout and an interrupted poll leave revents at 0; the loop then works out the time
    // left again.
    if (readable.revents == 0) continue;
    char chunk[4096];
    const ssize_t count = read(from_daemon_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    received_.append(chunk, static_cast<std::size_t>(count));
  }
}

std::string FaultyFileSystem::daemon_stderr() const {
  std::string text;
  char chunk[4096];
  for (off_t offset = 0;;) {
    // faultfs writes through a duplicate of this descriptor, which shares its file offset. pread
    // leaves that offset alone, where read or lseek would move the place of the next write.
    const ssize_t count = pread(daemon_stderr_, chunk, sizeof chunk, offset);
    if (count <= 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
    offset += count;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string FaultyFileSystem::command(const std::string& line) {
  // Trouble is reported without throwing, so callers go on with an empty answer: counts() then
  // returns an empty map.
  if (pid_ <= 0) {
    ADD_FAILURE() << "faultfs is not running: " << unavailable_.value_or("");
    return {};
  }
  const auto answer = write_all(to_daemon_, line + "\n") ? read_line(kAnswerTimeoutMs) : std::nullopt;
  if (!answer) {
    ADD_FAILURE() << "faultfs did not answer \"" << line << "\": " << daemon_stderr();
    return {};
  }
  if (answer->rfind("ok", 0) != 0) {
    ADD_FAILURE() << "faultfs refused \"" << line << "\": " << *answer;
    return {};
  }
  // "ok 5" gives "5"; a bare "ok" gives an empty string.
  return answer->size() > 3 ? answer->substr(3) : "";
}

void FaultyFileSystem::fail(const Fault& fault) {
  std::string line = "fail " + fault.operation + " " + std::to_string(fault.error);
  if (fault.pass_first != 0) line += " pass=" + std::to_string(fault.pass_first);
  if (fault.bytes_before_fault) line += " bytes=" + std::to_string(*fault.bytes_before_fault);
  if (!fault.path_glob.empty()) line += " path=" + fault.path_glob;
  (void)command(line);
}

void FaultyFileSystem::clear_faults() { (void)command("clear"); }

void FaultyFileSystem::reset_counts() { (void)command("zero"); }

std::map<std::string, CallCount> FaultyFileSystem::counts() {
  std::map<std::string, CallCount> result;
  std::istringstream entries(command("counts"));
  for (std::string entry; entries >> entry;) {
    // name:calls:failed
    const std::size_t first = entry.find(':');
    // For "write:12:3" the colons are at 5 and 8, which gives 12 calls and 3 failed.
    const std::size_t second = entry.find(':', first + 1);
    result[entry.substr(0, first)] = {std::stoull(entry.substr(first + 1, second - first - 1)),
                                      std::stoull(entry.substr(second + 1))};
  }
  return result;
}

CallCount FaultyFileSystem::count(std::string_view operation) {
  const auto all = counts();
  const auto found = all.find(std::string(operation));
  // Failing here keeps a misspelled operation from passing as one with no calls.
  if (found == all.end()) {
    ADD_FAILURE() << "faultfs has no operation \"" << operation << "\"";
    return {};
  }
  return found->second;
}

}  // namespace lumbra::testing
