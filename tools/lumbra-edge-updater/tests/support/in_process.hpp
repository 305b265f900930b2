// For tests that call the program's own functions in the test process: the
// environment they read and the standard output they write, changed only for
// the length of a scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace lumbra::testing {

// Variables set in this process until the object goes away.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  // Takes over every variable of `env` (built from Environment::inherited()).
  void adopt(const Environment& env);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// This process's standard output goes to `file` until the object goes away.
class CapturedStdout {
 public:
  explicit CapturedStdout(std::filesystem::path file);
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Everything written so far.
  [[nodiscard]] std::string text() const;

 private:
  std::filesystem::path file_;
  int saved_fd_ = -1;
};

}  // namespace lumbra::testing
