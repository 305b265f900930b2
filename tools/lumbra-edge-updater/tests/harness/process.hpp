// Test helpers: run a program with a chosen environment and capture what it
// writes, keep a server running for the length of a test, and a temporary
// folder that removes itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::testing {

// A copy of this process's environment that a test can change before handing
// it to a child.
class Environment {
 public:
  static Environment inherited();
  static Environment empty() { return {}; }
  Environment& set(const std::string& name, const std::string& value);
  Environment& unset(const std::string& name);
  // Puts `folder` first on PATH.
  Environment& prepend_path(const std::filesystem::path& folder);
  [[nodiscard]] std::vector<std::string> entries() const;
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  Environment env = Environment::inherited();
  std::optional<std::filesystem::path> cwd;
  std::string stdin_data;
  int timeout_seconds = 60;
};

// A JSON Lines run of either tool also lands in the file named by
// LUMBRA_TEST_EVENT_LOG, for the progress event check after the suite.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// Where a background child's standard error goes: to the test's own, or
// into a buffer that wait() returns.
enum class ChildStderr { shared, captured };

// A child that runs until the object goes away (then SIGTERM, then SIGKILL).
// It leads a process group of its own, and whatever is left of that group is
// killed with it. It starts with SIGPIPE at its default action, whatever this
// process ignores, so that a test can watch what it does when its reader goes
// away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const Environment& env = Environment::inherited(), ChildStderr stderr_to = ChildStderr::shared);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Reads one line from the child's standard output (without the line feed);
  // empty on timeout or end of file.
  std::string read_line(int timeout_seconds = 20);
  // Reads lines until one starts with `prefix`; false if none came in time.
  bool read_until(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes this end of the child's standard output, as a reader that goes
  // away would.
  void close_stdout();
  // Sends `signal` to the child alone, not to its own children.
  void kill(int signal) const;
  // Waits for the child to end (killing its group after `timeout`): its exit
  // code or signal, what is left of its standard output and, when captured,
  // everything it wrote to standard error.
  ProcessResult wait(std::chrono::seconds timeout = std::chrono::seconds(20));

  [[nodiscard]] pid_t pid() const { return pid_; }
  // False once the child has ended (it is reaped then).
  [[nodiscard]] bool running();

 private:
  // The next line of standard output; nullopt at its end or after `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Reaps the child if it has ended; true once it is reaped.
  bool reap(int flags);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;  // a memory file, when standard error is captured
  std::string buffer_;
};

// Building blocks for helpers that start a child their own way.
// Pointers to each of `strings` and then a null pointer: an argv or envp.
std::vector<char*> c_string_array(std::vector<std::string>& strings);
// Appends what `first` and `second` (-1 for none) give to `first_text` and
// `second_text` until each reports its end or an error; false when `deadline`
// passed first. Closes neither.
bool read_until_closed(int first, std::string& first_text, int second, std::string& second_text,
                       std::chrono::steady_clock::time_point deadline);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// The names in `dir`, sorted.
std::vector<std::string> entries_of(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& path, const std::string& content, int mode = 0644);
// The permission bits (07777) of the entry at `path` itself: a symbolic link
// is not followed, so one left where a binary belongs shows as 0777. A
// missing entry fails the test and gives 0.
unsigned mode_of(const std::filesystem::path& path);

// Paths fixed when the tests were built; LUMBRA_TEST_TOOL and
// LUMBRA_TEST_TOOL_UNDER_TEST override the two tools.
std::string tool_path();             // the shipped configuration
std::string tool_under_test_path();  // trusts only the test CA, short time limits
// Whether LUMBRA_TEST_TOOL_UNDER_TEST names another build, such as the arm64
// one behind qemu-user, whose memory is the emulator's as well.
bool tool_under_test_is_overridden();
std::filesystem::path test_pki_dir();
std::filesystem::path test_support_dir();

}  // namespace lumbra::testing
