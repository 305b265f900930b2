#include "harness/captured_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace lumbra::testing {
namespace {

int anonymous_file() {
  FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  const int fd = dup(fileno(file));
  std::fclose(file);
  return fd;
}

std::string contents(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  while (true) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace

CapturedOutput::CapturedOutput()
    : saved_out_(dup(STDOUT_FILENO)),
      saved_err_(dup(STDERR_FILENO)),
      out_file_(anonymous_file()),
      err_file_(anonymous_file()) {
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(out_file_, STDOUT_FILENO);
  dup2(err_file_, STDERR_FILENO);
}

CapturedOutput::~CapturedOutput() {
  dup2(saved_out_, STDOUT_FILENO);
  dup2(saved_err_, STDERR_FILENO);
  close(saved_out_);
  close(saved_err_);
  close(out_file_);
  close(err_file_);
}

std::string CapturedOutput::out() const { return contents(out_file_); }
std::string CapturedOutput::err() const { return contents(err_file_); }

}  // namespace lumbra::testing
