// Captures what this process writes to its stdout and stderr descriptors
// while the object lives, for code that writes to them directly.
#pragma once

#include <string>

namespace lumbra::testing {

class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;

 private:
  int saved_out_;
  int saved_err_;
  int out_file_;
  int err_file_;
};

}  // namespace lumbra::testing
