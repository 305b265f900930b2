#include "process/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace lumbra {
namespace {

ChildOutcome run_ok(const std::vector<std::string>& argv) {
  auto outcome = run_child(argv);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().report());
  return outcome ? *outcome : ChildOutcome{};
}

TEST(ChildProcess, DescribesHowARealChildEnded) {
  struct Case {
    const char* script;
    bool succeeded;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", true, "exit status: 0"},
      {"exit 5", false, "exit status: 5"},
      {"exit 255", false, "exit status: 255"},
      {"kill -9 $$", false, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", false, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto outcome = run_ok({"sh", "-c", c.script});
    EXPECT_EQ(outcome.succeeded(), c.succeeded);
    EXPECT_EQ(termination_text(outcome.wait_status), c.text);
  }
}

TEST(ChildProcess, NamesACoreDumpAndUnnamedSignals) {
  // Wait statuses as the kernel encodes them: signal number, 0x80 for a core.
  EXPECT_EQ(termination_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(termination_text(SIGRTMIN + 2), "signal: " + std::to_string(SIGRTMIN + 2));
}

TEST(ChildProcess, CapturesBothStreamsInFullWithoutDeadlock) {
  // Far more than a pipe holds, on standard error first: a reader that waited
  // for standard output to end before reading standard error would hang.
  const auto outcome = run_ok(
      {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o; echo x >&2"});
  EXPECT_EQ(outcome.standard_error, std::string(300000, 'e') + "x\n");
  EXPECT_EQ(outcome.standard_output, std::string(200000, 'o'));
}

TEST(ChildProcess, ReadsStandardInputFromTheNullDevice) {
  const auto outcome = run_ok({"sh", "-c", "cat; echo end"});
  EXPECT_EQ(outcome.standard_output, "end\n");
}

TEST(ChildProcess, RestoresTheDefaultSigpipeDisposition) {
  // The tool ignores SIGPIPE for itself; its children must not inherit that.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const auto outcome = run_ok({"grep", "^SigIgn:", "/proc/self/status"});
  std::signal(SIGPIPE, previous);
  const auto mask = std::stoull(outcome.standard_output.substr(outcome.standard_output.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0U) << outcome.standard_output;
}

TEST(ChildProcess, AProgramMissingFromPathIsTheOperatingSystemError) {
  const auto outcome = run_child({"lumbra-no-such-program-anywhere"});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().report(), std::strerror(ENOENT));
}

TEST(ChildProcess, FailureMessageKeepsStandardErrorUntrimmedAndDecodesItLossily) {
  const auto outcome = run_ok({"sh", "-c", "printf 'bad \\377 byte\\n\\n' >&2; exit 3"});
  EXPECT_EQ(child_failure("frob --now", outcome).report(),
            "frob --now failed: exit status: 3 bad \xEF\xBF\xBD byte\n\n");
}

}  // namespace
}  // namespace lumbra
