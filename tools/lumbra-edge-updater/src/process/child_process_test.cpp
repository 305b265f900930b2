#include "process/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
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

// A child still running at its bound is killed and reported as any killed
// child, with what it wrote until then; one that ends in time is not, and a
// process the child left behind holding its pipes cannot hold us past the
// bound either.
TEST(ChildProcess, KillsAChildStillRunningAtItsBound) {
  using std::chrono::milliseconds;
  struct Case {
    const char* script;
    milliseconds bound;
    int wait_status;  // as waitpid reports it
    const char* standard_error;
  };
  const Case cases[] = {
      {"echo waiting >&2; exec sleep 30", milliseconds(300), SIGKILL, "waiting\n"},
      {"echo waiting >&2; sleep 30 & echo left $! >&2; wait", milliseconds(300), SIGKILL, "waiting\nleft "},
      {"echo done >&2; exit 3", milliseconds(5000), 3 << 8, "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run_child({"sh", "-c", c.script}, c.bound);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
    EXPECT_EQ(outcome->wait_status, c.wait_status) << termination_text(outcome->wait_status);
    EXPECT_TRUE(outcome->standard_error.starts_with(c.standard_error)) << outcome->standard_error;
    EXPECT_LT(took, std::min<std::chrono::steady_clock::duration>(c.bound + milliseconds(2000), milliseconds(5000)));
    EXPECT_EQ(child_failure("systemctl start x.service", *outcome).report(),
              "systemctl start x.service failed: " + termination_text(c.wait_status) + " " + outcome->standard_error);
    // The process the child left behind, which still held its pipes.
    if (const auto left = outcome->standard_error.find("left "); left != std::string::npos) {
      EXPECT_EQ(::kill(std::stoi(outcome->standard_error.substr(left + 5)), SIGKILL), 0);
    }
  }
}

}  // namespace
}  // namespace lumbra
