/*
 * Starts child programs for tests and collects their output and how they ended, next to small file
 * helpers and tool paths that the environment can override. run_process and BackgroundProcess
 * share spawn(), which gives each child its own process group so that a kill can reach its
 * descendants too. run_process feeds stdin, drains both outputs until they close or the deadline
 * passes, and only then reaps the child. BackgroundProcess hands out stdout line by line from a
 * buffer and leaves captured stderr in a memory file until wait().
 */
#include "harness/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumbra::testing {
namespace {

// Close-on-exec leaves the child only the copies that spawn() puts on 0 to 2. If it kept the write
// end of its own stdin pipe, it would never see that input end.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Forks and execs; the child's stdin/stdout/stderr are the given fds, and it
// leads a process group of its own. Every child starts with SIGPIPE at its
// default action, as it would from a shell, whatever this process ignores.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const Environment& env,
            const std::optional<std::filesystem::path>& cwd, int in_fd, int out_fd, int err_fd) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = env.entries();
  auto argv = c_string_array(argv_strings);
  auto envp = c_string_array(env_strings);
  std::string path_value = env.get("PATH").value_or("/usr/bin:/bin");

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    if (cwd && chdir(cwd->c_str()) != 0) _exit(126);
    if (program.find('/') != std::string::npos) {
      execve(program.c_str(), argv.data(), envp.data());
    } else {
      std::stringstream dirs(path_value);
      std::string dir;
      // execve returns only when it fails, so the loop moves on to the next folder. With PATH
      // "/a::/b" and the program "tool" it tries /a/tool, ./tool and /b/tool, the relative one
      // from `cwd`.
      while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        execve(candidate.c_str(), argv.data(), envp.data());
      }
    }
    _exit(127);
  }
  // Also set here, so that the group exists before the child gets to it.
  setpgid(pid, pid);
  return pid;
}

// Everything in the file behind `fd`, from its start.
std::string read_from_start(int fd) {
  std::string text;
  char chunk[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
}

// The value of a variable of the test process itself, if set and not empty.
std::optional<std::string> own_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): tests never write the environment
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Every complete line of a JSON Lines run of the tool goes to the event log
// named by LUMBRA_TEST_EVENT_LOG, one block per run, blocks separated by an
// empty line; a check after the suite validates them all. Each block is one
// O_APPEND write, so runs from tests in parallel never interleave.
void record_progress_events(const std::string& program, const RunOptions& options, const std::string& out) {
  static const std::string kHelpStart = "Lumbra Pi edge binary OTA";
  const auto log = own_env("LUMBRA_TEST_EVENT_LOG");
  if (!log || (program != tool_path() && program != tool_under_test_path())) return;
  if (options.env.get("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL") != "1" || out.starts_with(kHelpStart)) return;
  // A last line without its line feed, as a killed run may leave, is cut off: "{}\n{" is logged as
  // "{}\n\n".
  const auto end = out.rfind('\n');
  if (end == std::string::npos) return;
  const std::string block = out.substr(0, end + 1) + "\n";
  const int fd = open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open the event log " + *log);
  const ssize_t written = write(fd, block.data(), block.size());
  close(fd);
  // A short write is an error and is not continued, because a second write could land after
  // another run's block.
  if (written != static_cast<ssize_t>(block.size())) throw std::runtime_error("cannot write the event log " + *log);
}

}  // namespace

// The pointers lead into `strings` and hold only while that vector and its strings stay unchanged.
// It is not const because the exec calls take char* entries.
std::vector<char*> c_string_array(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool read_until_closed(int first, std::string& first_text, int second, std::string& second_text,
                       std::chrono::steady_clock::time_point deadline) {
  // poll skips entries with a negative descriptor, so -1 serves both for a stream that was never
  // given and for one that has ended. Watching both streams together keeps a child from blocking
  // on a full pipe that nobody reads.
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  std::string* texts[2] = {&first_text, &second_text};
  int open_count = (first >= 0 ? 1 : 0) + (second >= 0 ? 1 : 0);
  char buffer[65536];
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, since data may still be in the pipe; only a read of 0 or
      // an error ends the stream.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  return true;
}

Environment Environment::inherited() {
  Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Only the first "=" separates: "A=b=c" is A with the value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    env.values_[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

Environment& Environment::set(const std::string& name, const std::string& value) {
  values_[name] = value;
  return *this;
}

Environment& Environment::unset(const std::string& name) {
  values_.erase(name);
  return *this;
}

Environment& Environment::prepend_path(const std::filesystem::path& folder) {
  const auto old = get("PATH");
  // Without an old PATH no colon is added: an empty entry would stand for the current folder.
  return set("PATH", folder.string() + (old ? ":" + *old : std::string()));
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> list;
  for (const auto& [k, v] : values_) list.push_back(k + "=" + v);
  return list;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  const pid_t pid = spawn(program, args, options.env, options.cwd, in[0], out[1], err[1]);
  // Unless this process gives up the child's ends, the output pipes never report their end and the
  // reads below last until the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed stdin in full, then close it (the inputs are small).
  signal(SIGPIPE, SIG_IGN);
  if (!options.stdin_data.empty()) {
    // A child that ends without reading its input can make this write fail, which is no error of
    // the run; with SIGPIPE ignored it does not end the test process either.
    [[maybe_unused]] auto n = write(in[1], options.stdin_data.data(), options.stdin_data.size());
  }
  close(in[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // Output is drained before waitpid because a child blocked on a full pipe would not end. On
  // timeout the negative pid kills the whole group; a child still running then shows as signal 9
  // with exit_code -1.
  if (!read_until_closed(out[0], result.out, err[0], result.err, deadline)) kill(-pid, SIGKILL);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  record_progress_events(program, options, result.out);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const Environment& env, ChildStderr stderr_to) {
  int out[2];
  make_pipe(out);
  if (stderr_to == ChildStderr::captured) {
    // Nobody reads stderr while the child runs, so a pipe could fill and block it; a memory file
    // needs no reader.
    stderr_fd_ = memfd_create("stderr", MFD_CLOEXEC);
    if (stderr_fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = spawn(program, args, env, std::nullopt, null_fd, out[1], stderr_fd_ >= 0 ? stderr_fd_ : 2);
  close(null_fd);
  close(out[1]);
  stdout_fd_ = out[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    // Up to 50 checks, 20 ms apart, give the child about one second to end on SIGTERM.
    for (int i = 0; i < 50 && !reap(WNOHANG); ++i) usleep(20000);
  }
  // Whatever is left of the group, such as a grandchild the test held, goes too.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) reap(0);
  close_stdout();
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

// status_ is set by the one waitpid that returns pid_. Once reaped, the pid may come to belong to
// another process, so it is not waited for again.
bool BackgroundProcess::reap(int flags) {
  if (!reaped_ && waitpid(pid_, &status_, flags) == pid_) reaped_ = true;
  return reaped_;
}

bool BackgroundProcess::running() { return !reap(WNOHANG); }

std::optional<std::string> BackgroundProcess::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered lines come first, before the time and the descriptor are checked, so they can still
    // be read after close_stdout() or with no time left.
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_fd_ < 0) return std::nullopt;
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    // An unfinished last line stays in buffer_ for wait() to collect.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string BackgroundProcess::read_line(int timeout_seconds) {
  return next_line(std::chrono::seconds(timeout_seconds)).value_or("");
}

bool BackgroundProcess::read_until(const std::string& prefix, std::chrono::milliseconds timeout) {
  // One deadline covers all the lines, so each call of next_line gets only the time still left.
  // Lines passed over are gone and do not show up in the result of wait().
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto line = next_line(left);
    if (!line) return false;
    if (line->starts_with(prefix)) return true;
  }
}

void BackgroundProcess::close_stdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

void BackgroundProcess::kill(int signal) const { ::kill(pid_, signal); }

ProcessResult BackgroundProcess::wait(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      reap(0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProcessResult result;
  if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  // Whatever is left in the pipe belongs to the result too.
  while (const auto line = next_line(std::chrono::seconds(1))) result.out += *line + "\n";
  // What follows the last line feed: for "a\nb" the loop adds "a\n" and this adds "b".
  result.out += buffer_;
  if (stderr_fd_ >= 0) result.err = read_from_start(stderr_fd_);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumbra-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links; without the second test, a link would have the permissions of
    // its target, perhaps outside this folder, changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::filesystem::path& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Set after the stream is closed, so that a read-only mode does not hinder the writing, and set
  // explicitly, so that the umask plays no part.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "no mode of " << path << ": " << std::strerror(errno);
    return 0;
  }
  return status.st_mode & 07777U;
}

// LUMBRA_TEST_TOOL and LUMBRA_TEST_TOOL_UNDER_TEST run the suite against
// other builds of the tool, such as the arm64 build behind a qemu-user wrapper.
std::string tool_path() { return own_env("LUMBRA_TEST_TOOL").value_or(LUMBRA_TOOL_PATH); }
std::string tool_under_test_path() {
  return own_env("LUMBRA_TEST_TOOL_UNDER_TEST").value_or(LUMBRA_TOOL_UNDER_TEST_PATH);
}
// Goes through own_env like the path above, so a variable set to nothing counts as no override.
bool tool_under_test_is_overridden() { return own_env("LUMBRA_TEST_TOOL_UNDER_TEST").has_value(); }
std::filesystem::path test_pki_dir() { return LUMBRA_TEST_PKI_DIR; }
std::filesystem::path test_support_dir() { return LUMBRA_TEST_SUPPORT_DIR; }

}  // namespace lumbra::testing
