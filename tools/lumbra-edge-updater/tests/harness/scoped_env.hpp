// Sets or unsets environment variables of this process for one test, or
// for one call of the code under test, and restores them after.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "harness/process.hpp"

namespace lumbra::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // This process's environment becomes `whole`, exactly: code run in the
  // test process then sees what a child run with `whole` would.
  explicit ScopedEnv(const Environment& whole);
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
    return *this;
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace lumbra::testing
