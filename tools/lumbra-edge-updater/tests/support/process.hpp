// Test helpers: run a program with a chosen environment and capture what it
// writes, keep a server running for the length of a test, and a temporary
// folder that removes itself.
#pragma once

#include <sys/types.h>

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

// A child that runs until the object goes away (then SIGTERM, then SIGKILL).
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const Environment& env = Environment::inherited());
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Reads one line from the child's standard output (without the line feed);
  // empty on timeout or end of file.
  std::string read_line(int timeout_seconds = 20);
  [[nodiscard]] pid_t pid() const { return pid_; }
  // False once the child has ended (it is reaped then).
  [[nodiscard]] bool running();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
};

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
void write_file(const std::filesystem::path& path, const std::string& content, int mode = 0644);

// Paths fixed when the tests were built; LUMBRA_TEST_TOOL and
// LUMBRA_TEST_TOOL_UNDER_TEST override the two tools.
std::string tool_path();             // the shipped configuration
std::string tool_under_test_path();  // trusts only the test CA, short time limits
std::filesystem::path test_pki_dir();
std::filesystem::path test_support_dir();

}  // namespace lumbra::testing
