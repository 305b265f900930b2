#include "harness/requirement.hpp"

#include <cstdlib>

#include "harness/process.hpp"

namespace lumbra::testing {
namespace {

// The tests need strace to trace a child and to fail or kill it in a chosen
// call. The probe asks for both: the shell's chdir fails by injection, and
// only then does the shell exit with 3.
std::optional<std::string> probe_strace() {
  const TempDir dir;
  const std::filesystem::path trace = dir.path() / "trace";
  const ProcessResult result =
      run_process("strace", {"-qq", "-o", trace.string(), "-e", "trace=chdir", "-e", "inject=chdir:error=ENOENT",
                             "/bin/sh", "-c", "cd / && exit 0 || exit 3"});
  if (result.exit_code == 3 && read_file(trace).find("(INJECTED)") != std::string::npos) return std::nullopt;
  std::string ended = result.exit_code >= 0 ? "exit status " + std::to_string(result.exit_code)
                                            : "signal " + std::to_string(result.signal);
  if (result.exit_code == 127 && result.err.empty())
    ended += " (not installed? scripts/setup/install-deps.sh installs it)";
  if (!result.err.empty()) ended += ": " + result.err;
  return "strace cannot trace a child and inject a fault here (it needs ptrace): " + ended;
}

}  // namespace

bool running_in_ci() {
  const char* ci = std::getenv("CI");  // NOLINT(concurrency-mt-unsafe): tests never write the environment
  return ci != nullptr && *ci != '\0';
}

std::optional<std::string> strace_unavailable() {
  static const std::optional<std::string> answer = probe_strace();
  return answer;
}

}  // namespace lumbra::testing
