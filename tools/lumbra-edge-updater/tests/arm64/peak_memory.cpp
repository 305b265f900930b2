// lumbra-peak-memory: runs a program and writes its peak resident memory, as
// the kernel counts it, to a file.
//
//   lumbra-peak-memory OUT_FILE PROGRAM [ARG]...
//
// OUT_FILE gets one line: the peak in KiB (wait4's ru_maxrss). The program
// keeps this process's standard streams and environment; the exit status is
// the program's own, or 128 + the signal that ended it. Built for the arm64
// test VM, whose busybox `time` reports ru_maxrss as if it counted pages (four
// times the kernel's figure), and for the host's side of the same
// measurement. The kernel's figure is the larger of the child's peaks before
// and after its exec; before, the child is a copy of this small program.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kUsage = 125;
constexpr int kCannotRun = 126;

int fail(const std::string& what) {
  std::fprintf(stderr, "lumbra-peak-memory: %s: %s\n", what.c_str(), std::strerror(errno));
  return kCannotRun;
}

// The child's exit status as a shell reports it.
int shell_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

bool write_peak(const char* path, long peak_kib) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return false;
  const bool written = std::fprintf(out, "%ld\n", peak_kib) > 0;
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lumbra-peak-memory OUT_FILE PROGRAM [ARG]...\n");
    return kUsage;
  }
  const pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "lumbra-peak-memory: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(kCannotRun + 1);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return fail("wait4");
  }
  if (!write_peak(argv[1], usage.ru_maxrss)) return fail(std::string("cannot write ") + argv[1]);
  return shell_status(status);
}
