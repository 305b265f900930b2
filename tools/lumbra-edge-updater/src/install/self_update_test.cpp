#include "install/self_update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.hpp"
#include "support/faulty_file_system.hpp"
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

// The lines of a shell script that bash runs: all but its comment lines and
// blank lines, each with its line feed.
std::string without_comment_and_blank_lines(const std::string& script) {
  std::istringstream lines(script);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] != '#') kept += line + '\n';
  }
  return kept;
}

// The job is the script keelhub_job.sh, built in byte for byte but for its
// comment and blank lines, which only its readers in the source tree need.
TEST(SelfUpdateScript, IsTheJobScriptOfTheSourceTree) {
  const std::string source = testing::read_file(LUMBRA_KEELHUB_JOB_SCRIPT);
  EXPECT_EQ(self_update_script(), without_comment_and_blank_lines(source));
  const SelfUpdatePaths paths{"/data/brightloom/bin/keelhub.tmp.1765791234567", "/data/brightloom/bin/keelhub",
                              "/data/brightloom/bin/keelhub.kept.1765791234567", "/data/brightloom/bin"};
  EXPECT_EQ(self_update_arguments(paths),
            (std::vector<std::string>{"keelhub-self-update", paths.staged, paths.installed, paths.kept, paths.folder,
                                      std::to_string(build_config::keelhub_settling_time().count()),
                                      std::to_string(self_update_lock_wait().count()),
                                      std::string(build_config::keelhub_trial_dir())}));
  EXPECT_EQ(self_update_command("S", {"a", "b"}),
            (std::vector<std::string>{"systemd-run", "--no-block", "--remain-after-exit",
                                      "--description=keelhub self-update", "/bin/bash", "-c", "S", "a", "b"}));
}

// The lock wait covers the longest run: five targets, each with two download
// limits and 90 s each for its unit to stop and start, and a minute more.
// Leftovers of keelhub's job stay until no job can still need them.
TEST(SelfUpdateScript, WaitsForTheLongestRunAndKeepsTheStagedFileThatLong) {
  const auto limit = build_config::http_time_limit();
  const auto settling = build_config::keelhub_settling_time();
  EXPECT_EQ(self_update_lock_wait(), 5 * (2 * limit + std::chrono::seconds(2 * 90)) + std::chrono::seconds(60));
  EXPECT_EQ(self_update_job_bound(), self_update_lock_wait() + 19 * settling + std::chrono::seconds(300));
  EXPECT_EQ(self_update_job_lifetime(), self_update_job_bound() + std::chrono::minutes(5));
}

TEST(SelfUpdateScript, ReachesTheJobThroughSystemdsRewritingUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},       {"no dollar, 100% \\ 'quoted'", "no dollar, 100% \\ 'quoted'"},
      {"$", "$$"},    {"${HOME}", "$${HOME}"},
      {"$$", "$$$$"}, {"'/srv/odd ${X} $$ $y/bin'", "'/srv/odd $${X} $$$$ $$y/bin'"},
  };
  for (const auto& [text, handed_over] : cases) {
    SCOPED_TRACE(text);
    const auto command = self_update_command(text, {text});
    ASSERT_EQ(command.size(), 8U);
    EXPECT_EQ(command[6], handed_over);
    EXPECT_EQ(command[7], handed_over);
    EXPECT_EQ(testing::as_transient_service_runs_it(command[6]), text);
  }
  // The script itself, whose "${...}" systemd would otherwise expand.
  const auto command = self_update_command(self_update_script(), {});
  EXPECT_EQ(testing::as_transient_service_runs_it(command[6]), self_update_script());
}

// What the job asks of sleep and systemctl, leaving out its questions
// ("show") and the waits between them.
Calls actions_of(const Calls& calls) {
  Calls actions;
  for (const auto& call : calls) {
    const bool question = call.size() > 1 && call[0] == "systemctl" && call[1] == "show";
    const bool pause = call.size() == 2 && call[0] == "sleep" && call[1] != "2";
    if (!question && !pause) actions.push_back(call);
  }
  return actions;
}

// What a job that replaced keelhub does.
const Calls kJobActions = {{"sleep", "2"},
                           {"systemctl", "stop", "--no-block", "keelhub"},
                           {"systemctl", "reset-failed", "keelhub"},
                           {"systemctl", "start", "--no-block", "keelhub"}};
// And what it does after that to put the old build back.
const Calls kRollBack = {{"systemctl", "reset-failed", "keelhub"}, {"systemctl", "restart", "--no-block", "keelhub"}};

Calls then(Calls calls, const Calls& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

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

  // Every "$" reaches systemd doubled, and the job gets the script and the
  // paths exactly.
  const Calls queued = calls();
  ASSERT_EQ(queued.size(), 1U);
  ASSERT_EQ(queued[0].size(), 15U);
  const std::vector<std::string> fixed(queued[0].begin(), queued[0].begin() + 6);
  EXPECT_EQ(fixed, (std::vector<std::string>{"systemd-run", "--no-block", "--remain-after-exit",
                                             "--description=keelhub self-update", "/bin/bash", "-c"}));
  EXPECT_NE(queued[0][8].find("my $$bin $${HOME} $$$$ dir"), std::string::npos) << queued[0][8];
  std::vector<std::string> as_run;
  for (std::size_t i = 6; i < queued[0].size(); ++i) {
    as_run.push_back(testing::as_transient_service_runs_it(queued[0][i]));
  }
  std::vector<std::string> expected = {std::string(self_update_script())};
  const auto arguments = self_update_arguments(
      {staged("keelhub"), installed("keelhub"), bin_dir() / "keelhub.kept.1765791234567", bin_dir()});
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(as_run, expected);

  // Run the job as systemd would, with stand-ins for sleep and systemctl.
  const auto job = run_queued_job(queued[0]);
  EXPECT_EQ(job.result.exit_code, 0) << job.result.err;
  EXPECT_EQ(actions_of(job.tool_calls), kJobActions);
  EXPECT_EQ(testing::read_file(installed("keelhub")), kNewBinary);
  EXPECT_EQ(mode_of(installed("keelhub")), 0755);
  EXPECT_EQ(testing::entries_of(bin_dir()), std::vector<std::string>{"keelhub"}) << "nothing staged or kept is left";
}

// A job whose staged file is gone, or which finds a newer staged keelhub
// (jobs that waited together for the bin dir take it in any order), leaves
// keelhub alone; a job that installs removes the older staged files, whose
// jobs then have nothing to do.
TEST_F(KeelhubStage, JobLeavesKeelhubAloneWithoutItsStagedFileOrWhenANewerOneWaits) {
  const std::string newer = (bin_dir() / "keelhub.tmp.1765791299999").string();
  const std::string older = (bin_dir() / "keelhub.tmp.1765791200000").string();
  struct Case {
    const char* what;
    std::function<void()> before_job;
    std::vector<std::string> left;  // in the bin dir
    const char* installed_build;
  };
  const Case cases[] = {
      {"the staged file has gone", [this] { fs::remove(staged("keelhub")); }, {"keelhub"}, kOldBinary},
      {"a newer build is staged",
       [&] { testing::write_file(newer, "newer", 0755); },
       {"keelhub", "keelhub.tmp.1765791299999"},
       kOldBinary},
      {"an older build is staged", [&] { testing::write_file(older, "older", 0755); }, {"keelhub"}, kNewBinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standins().clear();
    testing::write_file(installed("keelhub"), kOldBinary, 0755);
    const auto job = queue_and_run_job(c.before_job);
    EXPECT_EQ(job.result.exit_code, 0) << job.result.err;
    const bool installs = c.installed_build == kNewBinary;
    const Calls expected = installs ? kJobActions : Calls{{"sleep", "2"}};
    EXPECT_EQ(actions_of(job.tool_calls), expected) << "keelhub was touched";
    EXPECT_EQ(testing::read_file(installed("keelhub")), c.installed_build);
    EXPECT_EQ(testing::entries_of(bin_dir()), c.left);
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
  }
}

// keelhub is the only way a fix reaches the device: whatever fails once
// keelhub may be stopped, the old build is put back and keelhub restarted,
// and the job fails so that its unit says so.
TEST_F(KeelhubStage, JobPutsTheOldBuildBackAndRestartsKeelhubWhenAStepFails) {
  struct Case {
    const char* what;
    testing::StandinFailure failure;
    Calls actions;  // then the roll-back
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"stopping keelhub fails",
       {"systemctl stop", "Failed to stop keelhub.service: Access denied\n"},
       {{"sleep", "2"}, {"systemctl", "stop", "--no-block", "keelhub"}},
       {"keelhub", "keelhub.tmp.1765791234567"}},
      {"its start fails", {"systemctl start", "Start request repeated too quickly.\n"}, kJobActions, {"keelhub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_environment();
    standins().clear();
    testing::write_file(installed("keelhub"), kOldBinary, 0755);
    fail(c.failure);
    const auto job = queue_and_run_job();
    EXPECT_NE(job.result.exit_code, 0) << "a job that put the old build back must fail";
    EXPECT_NE(job.result.err.find(c.failure.stderr_text), std::string::npos) << job.result.err;
    EXPECT_EQ(actions_of(job.tool_calls), then(c.actions, kRollBack));
    EXPECT_EQ(testing::read_file(installed("keelhub")), kOldBinary);
    EXPECT_EQ(testing::mode_of(installed("keelhub")), 0755U);
    EXPECT_EQ(testing::entries_of(bin_dir()), c.left) << "nothing kept is left, and a staged file only if not used";
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
  }
}

// The roll-back never stops half-way: a put-back that fails (an I/O error, a
// file system gone read-only) is reported, and keelhub is restarted all the
// same. A put-back that works is flushed, so that a power cut cannot bring
// the new build back.
TEST_F(KeelhubStage, JobRollBackReportsAFailedPutBackStillRestartsKeelhubAndFlushes) {
  testing::FaultyFileSystem disk(root() / "disk");
  LUMBRA_REQUIRE_FUSE(disk);
  use_bin_dir(disk.path() / "bin");
  fs::create_directories(bin_dir());
  struct Case {
    const char* what;
    std::optional<testing::Fault> fault;
    const char* report;           // in the job's journal
    const char* installed_build;  // after the job
  };
  const Case cases[] = {
      {"the put-back works", std::nullopt, "putting the old build back", kOldBinary},
      {"the put-back rename fails", testing::Fault("rename", EIO).on_paths("/bin/keelhub.kept.*"), "cannot put ",
       kNewBinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_environment();
    standins().clear();
    disk.clear_faults();
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
    testing::write_file(installed("keelhub"), kOldBinary, 0755);
    fail({"systemctl start", "Job for keelhub.service failed.\n"});
    const auto flushes_before = disk.count("fsyncdir").calls;
    if (c.fault) disk.fail(*c.fault);
    const auto job = queue_and_run_job();
    EXPECT_NE(job.result.exit_code, 0);
    EXPECT_NE(job.result.err.find(c.report), std::string::npos) << job.result.err;
    EXPECT_EQ(actions_of(job.tool_calls), then(kJobActions, kRollBack)) << "keelhub was not restarted";
    EXPECT_EQ(testing::read_file(installed("keelhub")), c.installed_build);
    // One flush after the new build's rename, one after the put-back.
    EXPECT_GE(disk.count("fsyncdir").calls - flushes_before, 2U) << "the put-back was not flushed";
  }
}

// From just before its rename until the new build has stayed up, or the old
// one is back and flushed, the job keeps a record of its trial in the
// package's trial dir: a cut in between leaves it for the boot's recovery,
// which puts the kept build back.
TEST_F(KeelhubStage, JobRecordsItsTrialUntilTheNewBuildHasSettledOrTheOldOneIsBack) {
  const fs::path trial_dir(build_config::keelhub_trial_dir());
  const std::string kept = (bin_dir() / "keelhub.kept.1765791234567").string();
  const std::string record = std::string("lumbra-edge-updater keelhub trial 1") + '\0' + installed("keelhub") + '\0' +
                             kept + '\0' + bin_dir().string() + '\0';
  const auto recorded = [&] {
    if (!fs::is_directory(trial_dir)) return false;
    for (const auto& entry : fs::directory_iterator(trial_dir)) {
      if (testing::read_file(entry.path()) == record) return true;
    }
    return false;
  };
  struct Case {
    const char* what;
    std::optional<testing::StandinFailure> failure;
    const char* installed_build;  // after the job
  };
  const Case cases[] = {
      {"the new build stays up", std::nullopt, kNewBinary},
      {"its start fails", testing::StandinFailure{"systemctl start", "Job for keelhub.service failed.\n"}, kOldBinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_environment();
    standins().clear();
    testing::write_file(installed("keelhub"), kOldBinary, 0755);
    if (c.failure) fail(*c.failure);
    standins().hold(environment(), "systemctl start");
    testing::QueuedJobRun job;
    std::thread systemd([&] { job = queue_and_run_job(); });
    const bool held = standins().held();
    EXPECT_TRUE(held) << "the job did not start keelhub";
    if (held) {
      EXPECT_EQ(testing::read_file(installed("keelhub")), kNewBinary) << "held after the rename";
      EXPECT_TRUE(recorded()) << "no record of the trial while the new build is tried";
    }
    standins().release();
    systemd.join();
    EXPECT_EQ(testing::read_file(installed("keelhub")), c.installed_build) << job.result.err;
    EXPECT_FALSE(recorded()) << "the trial's record outlived its end";
  }
}

// The old build keeps a second name while the new one is tried: a hard link,
// or a flushed copy where the file system has none. Where neither can be
// made, the job fails before it stops keelhub.
TEST_F(KeelhubStage, JobKeepsACopyWithoutHardLinksAndStopsNothingWithoutEither) {
  testing::FaultyFileSystem disk(root() / "disk");
  LUMBRA_REQUIRE_FUSE(disk);
  use_bin_dir(disk.path() / "bin");
  fs::create_directories(bin_dir());

  // No hard links: the new build is installed, the old one kept as a copy.
  testing::write_file(installed("keelhub"), kOldBinary, 0755);
  disk.fail(testing::Fault("link", EPERM));
  fail({"systemctl start", "Job for keelhub.service failed.\n"});
  auto job = queue_and_run_job();
  EXPECT_NE(job.result.exit_code, 0);
  EXPECT_EQ(actions_of(job.tool_calls), then(kJobActions, kRollBack));
  EXPECT_EQ(testing::read_file(installed("keelhub")), kOldBinary) << "the copy did not bring the old build back";
  EXPECT_EQ(testing::mode_of(installed("keelhub")), 0755U);
  EXPECT_GE(disk.count("link").failed, 1U);
  EXPECT_GE(disk.count("fsync").calls, 1U) << "the copy was not flushed";

  // Neither links nor new files: keelhub is not stopped.
  reset_environment();
  standins().clear();
  disk.fail(testing::Fault("create", ENOSPC).on_paths("/bin/keelhub.kept.*"));
  job = queue_and_run_job();
  EXPECT_NE(job.result.exit_code, 0);
  EXPECT_NE(job.result.err.find("cannot keep the old build"), std::string::npos) << job.result.err;
  EXPECT_EQ(actions_of(job.tool_calls), (Calls{{"sleep", "2"}})) << "keelhub was touched";
  EXPECT_EQ(testing::read_file(installed("keelhub")), kOldBinary);
  EXPECT_EQ(testing::read_file(staged("keelhub")), kNewBinary);
}

// The job takes the bin dir as a run does, so that it never stops keelhub
// under a run keelhub started; if the wait runs out it leaves keelhub alone
// on its old build and fails. (Its wait for a run that ends is shown under
// the real systemd.)
TEST_F(KeelhubStage, JobGivesUpWaitingForTheBinDirWithoutTouchingKeelhub) {
  testing::write_file(installed("keelhub"), kOldBinary, 0755);
  ASSERT_TRUE(queue().status.has_value());
  std::vector<std::string> impatient = calls().front();
  // The lock wait, made a second long here.
  *std::find(impatient.begin(), impatient.end(), std::to_string(self_update_lock_wait().count())) = "1";

  testing::BackgroundProcess run("flock", {bin_dir().string(), "sleep", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto job = run_queued_job(impatient);
  EXPECT_NE(job.result.exit_code, 0);
  EXPECT_NE(job.result.err.find("the bin dir stayed busy for 1 s"), std::string::npos) << job.result.err;
  EXPECT_EQ(job.tool_calls, (Calls{{"sleep", "2"}})) << "keelhub was touched";
  EXPECT_EQ(testing::read_file(installed("keelhub")), kOldBinary);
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
  ASSERT_EQ(queued[0].size(), 15U);
  EXPECT_EQ(testing::as_transient_service_runs_it(queued[0][8]), bin_dir() / "keelhub.tmp.1765791234567");
  EXPECT_EQ(testing::as_transient_service_runs_it(queued[0][9]), bin_dir() / "keelhub");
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
