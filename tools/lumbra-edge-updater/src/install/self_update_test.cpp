#include "install/self_update.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.hpp"
#include "support/process.hpp"
#include "support/replacement_stage.hpp"
#include "support/standins.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::Calls;
using testing::kNewBinary;
using testing::kOldBinary;
using testing::mode_of;

TEST(ShellSingleQuote, QuotesEveryWordAndEscapesOnlySingleQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"a'b", "'a'\\''b'"},
      {"'", "''\\'''"},
      {"$x `y` \\z\n\xC3\xBC", "'$x `y` \\z\n\xC3\xBC'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_single_quote(text), quoted) << text;
}

TEST(ShellSingleQuote, BashReadsTheQuotedWordBackAsTheSameBytes) {
  const std::string samples[] = {
      "",
      "it's",
      "''",
      "$HOME",
      "`id`",
      "$(id)",
      "a\\b",
      "line\nbreak\n",
      " spaced ",
      "*",
      "!event",
      "\t\"q\"",
      "\xC3\xBC\xE2\x98\x85",
      "-n",
      "\x01\x7f",
      "a'\\''b",
      "${IFS}end",
      "~root",
      "x; rm -rf /",
  };
  for (const auto& sample : samples) {
    const auto result = testing::run_process("/bin/bash", {"-c", "printf %s " + shell_single_quote(sample)});
    EXPECT_EQ(result.exit_code, 0) << sample << result.err;
    EXPECT_EQ(result.out, sample);
  }
}

// The job's script as keelhub's operators read it in the journal.
const std::string kDefaultScript =
    "set -euo pipefail; staged='/data/brightloom/bin/keelhub.tmp.1765791234567'; "
    "installed='/data/brightloom/bin/keelhub'; kept='/data/brightloom/bin/keelhub.kept.1765791234567'; sleep 2; "
    "exec 9<'/data/brightloom/bin' || true; flock -w " +
    std::to_string(self_update_lock_wait().count()) +
    " -E 75 9 || [ $? -ne 75 ]; "
    "if [ -e \"$installed\" ] || [ -L \"$installed\" ]; then ln -fP \"$installed\" \"$kept\"; fi; "
    "put_back() { if [ -e \"$kept\" ] && ! [ \"$kept\" -ef \"$installed\" ]; then mv -fT \"$kept\" \"$installed\"; fi; "
    "rm -f \"$kept\"; }; trap 'status=$?; put_back; systemctl start keelhub; exit $status' EXIT; "
    "systemctl stop keelhub; mv -fT \"$staged\" \"$installed\"; systemctl start keelhub; "
    "restarts=$(systemctl show -P NRestarts keelhub); sleep 5; systemctl is-active --quiet keelhub; "
    "[ \"$(systemctl show -P NRestarts keelhub)\" = \"$restarts\" ]; trap - EXIT; rm -f \"$kept\"";

TEST(SelfUpdateScript, LocksTheBinDirKeepsTheOldBinaryAndChecksTheNewOneStaysUp) {
  const SelfUpdatePaths paths{"/data/brightloom/bin/keelhub.tmp.1765791234567", "/data/brightloom/bin/keelhub",
                              "/data/brightloom/bin/keelhub.kept.1765791234567", "/data/brightloom/bin"};
  EXPECT_EQ(self_update_script(paths), kDefaultScript);
  EXPECT_EQ(self_update_command("S"),
            (std::vector<std::string>{"systemd-run", "--no-block", "--remain-after-exit", "/bin/bash", "-c", "S"}));
}

// The lock wait covers the longest run: five targets, each with two download
// limits and 90 s each for its unit to stop and start, and a minute more.
TEST(SelfUpdateScript, WaitsForTheLongestRunAndKeepsTheStagedFileThatLong) {
  const auto limit = build_config::http_time_limit();
  EXPECT_EQ(self_update_lock_wait(), 5 * (2 * limit + std::chrono::seconds(2 * 90)) + std::chrono::seconds(60));
  EXPECT_GT(self_update_job_lifetime(), self_update_lock_wait() + std::chrono::seconds(2 + 90));
}

TEST(SelfUpdateScript, ReachesTheJobThroughSystemdsRewritingUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},       {"no dollar, 100% \\ 'quoted'", "no dollar, 100% \\ 'quoted'"},
      {"$", "$$"},    {"${HOME}", "$${HOME}"},
      {"$$", "$$$$"}, {"'/srv/odd ${X} $$ $y/bin'", "'/srv/odd $${X} $$$$ $$y/bin'"},
  };
  for (const auto& [script, handed_over] : cases) {
    SCOPED_TRACE(script);
    const auto command = self_update_command(script);
    ASSERT_EQ(command.size(), 6U);
    EXPECT_EQ(command[5], handed_over);
    EXPECT_EQ(testing::as_transient_service_runs_it(command[5]), script);
  }
}

// What a job that replaced keelhub asks of sleep and systemctl.
const Calls kJobCalls = {{"sleep", "2"},
                         {"systemctl", "stop", "keelhub"},
                         {"systemctl", "start", "keelhub"},
                         {"systemctl", "show", "-P", "NRestarts", "keelhub"},
                         {"sleep", "5"},
                         {"systemctl", "is-active", "--quiet", "keelhub"},
                         {"systemctl", "show", "-P", "NRestarts", "keelhub"}};

class KeelhubStage : public testing::ReplacementStage {
 protected:
  // Stages keelhub's new build as the tool leaves it (mode 0755) and queues
  // its job.
  StageRun queue() {
    testing::write_file(staged("keelhub"), kNewBinary, 0755);
    return run_stage("keelhub", staged("keelhub"), installed("keelhub"));
  }

  // Queues keelhub's job and runs it as systemd would, with stand-ins for
  // sleep and systemctl; `before_job` runs in between.
  testing::QueuedJobRun queue_and_run_job(const std::function<void()>& before_job = [] {}) {
    const auto run = queue();
    EXPECT_TRUE(run.status.has_value()) << run.status.error().report();
    const Calls queued = calls();
    EXPECT_EQ(queued.size(), 1U);
    if (queued.size() != 1) return {};
    before_job();
    return run_queued_job(queued[0]);
  }
};

TEST_F(KeelhubStage, QueuesAJobThatInstallsTheStagedFileLater) {
  // systemd would expand "${HOME}" and turn "$$" into "$" in the job's
  // command line if the tool handed them over as they are.
  use_bin_dir(root() / "it's my $bin ${HOME} $$ dir");
  fs::create_directories(bin_dir());
  testing::write_file(installed("keelhub"), kOldBinary, 0755);

  const auto run = queue();
  ASSERT_TRUE(run.status.has_value()) << run.status.error().report();
  EXPECT_EQ(run.out,
            "Queued detached self-update (systemd-run, no script file on disk)\n"
            "lumbra-edge-updater: 'keelhub' updated successfully\n");

  // Nothing is touched until the job runs.
  EXPECT_EQ(testing::read_file(installed("keelhub")), kOldBinary);
  EXPECT_EQ(testing::read_file(staged("keelhub")), kNewBinary);

  // Every "$" reaches systemd doubled, and the job gets the paths exactly.
  const Calls queued = calls();
  ASSERT_EQ(queued.size(), 1U);
  const std::vector<std::string> fixed(queued[0].begin(), queued[0].end() - 1);
  EXPECT_EQ(fixed, (std::vector<std::string>{"systemd-run", "--no-block", "--remain-after-exit", "/bin/bash", "-c"}));
  EXPECT_NE(queued[0].back().find("my $$bin $${HOME} $$$$ dir"), std::string::npos) << queued[0].back();
  EXPECT_EQ(testing::as_transient_service_runs_it(queued[0].back()),
            self_update_script(
                {staged("keelhub"), installed("keelhub"), bin_dir() / "keelhub.kept.1765791234567", bin_dir()}));

  // Run the job as systemd would, with stand-ins for sleep and systemctl.
  const auto job = run_queued_job(queued[0]);
  EXPECT_EQ(job.result.exit_code, 0) << job.result.err;
  EXPECT_EQ(job.tool_calls, kJobCalls);
  EXPECT_EQ(testing::read_file(installed("keelhub")), kNewBinary);
  EXPECT_EQ(mode_of(installed("keelhub")), 0755);
  EXPECT_FALSE(fs::exists(staged("keelhub")));
}

TEST_F(KeelhubStage, JobStartsKeelhubAgainWhenAStepFails) {
  testing::write_file(installed("keelhub"), kOldBinary, 0755);
  struct Case {
    const char* what;
    std::function<void()> break_job;
    const char* job_error;
  };
  const Case cases[] = {
      {"the staged file has gone", [this] { fs::remove(staged("keelhub")); }, "mv: cannot stat"},
      {"stopping keelhub fails",
       [this] {
         fail({"systemctl stop", "Job for keelhub.service canceled.\n"});
       },
       "Job for keelhub.service canceled.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standins().clear();
    const auto job = queue_and_run_job(c.break_job);
    EXPECT_NE(job.result.exit_code, 0) << "a job that did not replace keelhub must fail";
    EXPECT_NE(job.result.err.find(c.job_error), std::string::npos) << job.result.err;
    EXPECT_EQ(job.tool_calls,
              (Calls{{"sleep", "2"}, {"systemctl", "stop", "keelhub"}, {"systemctl", "start", "keelhub"}}));
    EXPECT_EQ(testing::read_file(installed("keelhub")), kOldBinary);
  }
}

// keelhub is the only way a fix reaches the device: a new build that fails
// to start, or does not stay up, gives way to the old one again, and the job
// fails so that its unit says so.
TEST_F(KeelhubStage, JobPutsTheOldBuildBackWhenTheNewOneDoesNotStayUp) {
  const Calls until_start = {{"sleep", "2"}, {"systemctl", "stop", "keelhub"}, {"systemctl", "start", "keelhub"}};
  Calls until_check = until_start;
  until_check.insert(until_check.end(), {{"systemctl", "show", "-P", "NRestarts", "keelhub"},
                                         {"sleep", "5"},
                                         {"systemctl", "is-active", "--quiet", "keelhub"}});
  struct Case {
    const char* what;
    testing::StandinFailure failure;
    Calls calls;  // then keelhub is started on the old build
  };
  const Case cases[] = {
      {"its start fails", {"systemctl start", "Job for keelhub.service failed.\n"}, until_start},
      {"it is not active after a while", {"systemctl is-active", "", 3}, until_check},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_environment();
    standins().clear();
    testing::write_file(installed("keelhub"), kOldBinary, 0755);
    fail(c.failure);
    const auto job = queue_and_run_job();
    EXPECT_NE(job.result.exit_code, 0) << "a job that put the old build back must fail";
    Calls expected = c.calls;
    expected.push_back({"systemctl", "start", "keelhub"});
    EXPECT_EQ(job.tool_calls, expected);
    EXPECT_EQ(testing::read_file(installed("keelhub")), kOldBinary);
    EXPECT_EQ(testing::mode_of(installed("keelhub")), 0755U);
    EXPECT_EQ(testing::entries_of(bin_dir()), std::vector<std::string>{"keelhub"}) << "nothing staged or kept is left";
  }
}

// The job takes the bin dir as a run does, so that it never stops keelhub
// under a run keelhub started; it waits for the run, and if the wait runs
// out it leaves keelhub alone on its old build and fails.
TEST_F(KeelhubStage, JobWaitsForTheBinDirAndGivesUpWithoutTouchingKeelhub) {
  testing::write_file(installed("keelhub"), kOldBinary, 0755);
  ASSERT_TRUE(queue().status.has_value());
  const std::vector<std::string> queued = calls().front();

  // A run that holds the bin dir for a second: the job starts after it.
  {
    testing::BackgroundProcess run("flock", {bin_dir().string(), "sleep", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    const auto job = run_queued_job(queued);
    EXPECT_EQ(job.result.exit_code, 0) << job.result.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700)) << "it did not wait";
    EXPECT_EQ(testing::read_file(installed("keelhub")), kNewBinary);
  }

  // A run that outlasts the wait, made a second long here.
  testing::write_file(installed("keelhub"), kOldBinary, 0755);
  testing::write_file(staged("keelhub"), kNewBinary, 0755);
  testing::BackgroundProcess run("flock", {bin_dir().string(), "sleep", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> impatient = queued;
  const std::string wait = "flock -w " + std::to_string(self_update_lock_wait().count());
  const std::size_t at = impatient.back().find(wait);
  ASSERT_NE(at, std::string::npos);
  impatient.back().replace(at, wait.size(), "flock -w 1");
  const auto job = run_queued_job(impatient);
  EXPECT_NE(job.result.exit_code, 0);
  EXPECT_EQ(job.tool_calls, (Calls{{"sleep", "2"}})) << "keelhub was touched";
  EXPECT_EQ(testing::read_file(installed("keelhub")), kOldBinary);
  EXPECT_EQ(testing::read_file(staged("keelhub")), kNewBinary);
  EXPECT_EQ(testing::entries_of(bin_dir()), (std::vector<std::string>{"keelhub", "keelhub.tmp.1765791234567"}));
}

TEST_F(KeelhubStage, NamesARelativeBinDirFromTheRootForTheJob) {
  // The job runs from "/", so "keelhub.tmp.N" in the working directory must
  // reach it as an absolute path.
  const fs::path previous = fs::current_path();
  fs::current_path(bin_dir());
  testing::write_file("keelhub.tmp.1765791234567", kNewBinary);
  const auto run = run_stage("keelhub", "keelhub.tmp.1765791234567", "keelhub");
  fs::current_path(previous);
  ASSERT_TRUE(run.status.has_value()) << run.status.error().report();

  const Calls queued = calls();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(testing::as_transient_service_runs_it(queued[0].back()),
            self_update_script({bin_dir() / "keelhub.tmp.1765791234567", bin_dir() / "keelhub",
                                bin_dir() / "keelhub.kept.1765791234567", bin_dir()}));
}

TEST_F(KeelhubStage, WritesTheQueuedAndDoneEventsInJsonLinesMode) {
  const auto run = replace("keelhub", true);
  ASSERT_TRUE(run.status.has_value()) << run.status.error().report();
  EXPECT_EQ(run.out,
            "{\"binary\":\"keelhub\",\"message\":\"Queued detached self-update (systemd-run; keelhub will restart "
            "shortly)\",\"phase\":\"self_update_queued\",\"ty\":\"phase\"}\n"
            "{\"binary\":\"keelhub\",\"message\":\"'keelhub' updated successfully\",\"phase\":\"done_target\","
            "\"ty\":\"phase\"}\n");
}

TEST_F(KeelhubStage, FailedQueuingIsReportedAfterTheQueuedLine) {
  fail({"systemd-run", "Failed to start transient service unit: Access denied\n", 1});
  const auto refused = replace("keelhub");
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().report(),
            "systemd-run failed: exit status: 1 Failed to start transient service unit: Access denied\n");
  EXPECT_EQ(refused.out, "Queued detached self-update (systemd-run, no script file on disk)\n");
  EXPECT_EQ(testing::read_file(staged("keelhub")), kNewBinary);

  hide_programs();
  const auto missing = replace("keelhub");
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().report(),
            std::string("systemd-run for keelhub self-update: ") + std::strerror(ENOENT));
  EXPECT_EQ(missing.out, "Queued detached self-update (systemd-run, no script file on disk)\n");
  EXPECT_EQ(testing::read_file(staged("keelhub")), kNewBinary);
}

TEST_F(KeelhubStage, RefusesABinDirThatIsNotUtf8BeforeQueuing) {
  use_bin_dir(root() / "caf\xff");
  fs::create_directories(bin_dir());
  const auto run = replace("keelhub");
  ASSERT_FALSE(run.status.has_value());
  EXPECT_EQ(run.status.error().report(), "bin dir path is not valid UTF-8: " + root().string() + "/caf\xEF\xBF\xBD");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(testing::read_file(staged("keelhub")), kNewBinary);
}

}  // namespace
}  // namespace lumbra
