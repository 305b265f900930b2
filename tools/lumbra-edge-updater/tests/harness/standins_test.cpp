// The stand-ins themselves, where what they do is theirs alone: systemd-run's
// options taken by name and the queue of jobs, and the unit the systemctl
// stand-in plays for the power-cut guest (a build that keeps crashing, a hook
// that marks the disk).
#include "harness/standins.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/process.hpp"

namespace lumbra::testing {
namespace {

class StandinCalls : public ::testing::Test {
 protected:
  ProcessResult call(const std::string& name, const std::vector<std::string>& args) const {
    return run_process((standins_.folder() / name).string(), args, options_);
  }

  TempDir root_;
  Standins standins_{root_.path(), {"systemctl", "busctl", "systemd-run"}};
  RunOptions options_ = [this] {
    RunOptions options;
    standins_.apply_to(options.env);
    return options;
  }();
};

// Options in either of systemd-run's forms, in any order; the command is what
// follows them, or "--", and keeps whatever looks like an option after it.
TEST_F(StandinCalls, SystemdRunTakesItsOptionsByNameAndQueuesTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {{"--no-block", "--remain-after-exit", "--description=a job", "/bin/true", "a"}, {"/bin/true", "a"}},
      {{"--description", "a job", "--no-block", "/bin/true"}, {"/bin/true"}},
      {{"--no-block", "--", "--not-an-option"}, {"--not-an-option"}},
      {{"/bin/echo", "--no-block", "$${X}"}, {"/bin/echo", "--no-block", "${X}"}},
      // As systemd rewrites a transient service's command line: what the
      // tool must escape.
      {{"/bin/echo", "a${X}b", "$$", "$", "${", "$y"}, {"/bin/echo", "ab", "$", "$", "${", "$y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    standins_.clear();
    const ProcessResult queued = call("systemd-run", c.args);
    EXPECT_EQ(queued.exit_code, 0) << queued.err;
    std::vector<std::string> recorded = {"systemd-run"};
    recorded.insert(recorded.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(standins_.calls(), Calls{recorded});
    EXPECT_EQ(standins_.queued_jobs(), Calls{c.queued});
  }
}

// An option it has not been taught fails the call as systemd-run fails it,
// and queues nothing: a new option of the tool's call is taught there.
TEST_F(StandinCalls, SystemdRunRefusesWhatItHasNotBeenTaught) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--no-block", "--collect", "/bin/true"}, "systemd-run: unrecognized option '--collect'\n"},
      {{"--no-block", "-p", "Type=oneshot", "/bin/true"}, "systemd-run: unrecognized option '-p'\n"},
      {{"--no-block", "--remain-after-exit"}, "systemd-run: Command line to execute required.\n"},
      {{"--description"}, "systemd-run: option '--description' requires an argument\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    standins_.clear();
    const ProcessResult refused = call("systemd-run", c.args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, c.err);
    EXPECT_EQ(standins_.queued_jobs(), Calls{});
  }
}

// The first starts that LUMBRA_STANDIN_CRASHING_STARTS names leave a build
// that systemd keeps restarting: active at each look, on a new invocation
// each time; the next start stays.
TEST_F(StandinCalls, SystemctlPlaysABuildThatKeepsCrashing) {
  options_.env.set("LUMBRA_STANDIN_CRASHING_STARTS", "1");
  const auto property = [&](const std::string& name) {
    return call("busctl", {"get-property", "org.freedesktop.systemd1",
                           "/org/freedesktop/systemd1/unit/keelhub_2eservice", "org.freedesktop.systemd1.Unit", name})
        .out;
  };
  ASSERT_EQ(call("systemctl", {"restart", "--no-block", "keelhub"}).exit_code, 0);
  EXPECT_EQ(property("ActiveState"), "s \"active\"\n");
  const std::string first = property("InvocationID");
  EXPECT_NE(property("InvocationID"), first);

  ASSERT_EQ(call("systemctl", {"restart", "--no-block", "keelhub"}).exit_code, 0);
  EXPECT_EQ(property("ActiveState"), "s \"active\"\n");
  const std::string stable = property("InvocationID");
  EXPECT_EQ(property("InvocationID"), stable);
  // Another unit's calls leave keelhub's alone.
  ASSERT_EQ(call("systemctl", {"stop", "mosaic-host.service"}).exit_code, 0);
  EXPECT_EQ(property("ActiveState"), "s \"active\"\n");
}

// LUMBRA_STANDIN_HOOK sees each call that is acted on, and fails it by
// failing.
TEST_F(StandinCalls, AFailingHookFailsTheCall) {
  const auto seen = root_.path() / "seen";
  const auto hook = root_.path() / "hook";
  write_file(hook, "#!/bin/sh\necho \"$*\" >>'" + seen.string() + "'\n[ \"$2\" != stop ] || exit 3\n", 0755);
  options_.env.set("LUMBRA_STANDIN_HOOK", hook.string());
  EXPECT_EQ(call("systemctl", {"start", "keelhub"}).exit_code, 0);
  EXPECT_EQ(call("systemctl", {"stop", "keelhub"}).exit_code, 3);
  EXPECT_EQ(call("systemd-run", {"--no-block", "/bin/true"}).exit_code, 0);
  EXPECT_EQ(read_file(seen), "systemctl start keelhub\nsystemctl stop keelhub\nsystemd-run --no-block /bin/true\n");
  EXPECT_EQ(standins_.queued_jobs(), (Calls{{"/bin/true"}}));
}

}  // namespace
}  // namespace lumbra::testing
