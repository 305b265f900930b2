#include "install/self_update.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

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
#include "harness/faulty_file_system.hpp"
#include "harness/process.hpp"
#include "harness/replacement_stage.hpp"
#include "harness/standins.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::Calls;
using Job = testing::KeelhubJob;
using testing::kNewBinary;
using testing::kOldBinary;
using testing::mode_of;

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
            (std::vector<std::string>{
                "keelhub-self-update", paths.staged, paths.installed, paths.kept, paths.folder,
                std::to_string(build_config::keelhub_settling_time().count()),
                std::to_string(self_update_lock_wait().count()), std::to_string(self_update_unit_wait().count()),
                std::to_string(self_update_longest_settling().count()),
                std::to_string(self_update_call_limit().count()), std::string(build_config::keelhub_trial_dir())}));
  EXPECT_EQ(self_update_command("S", {"a", "b"}),
            (std::vector<std::string>{"systemd-run", "--no-block", "--remain-after-exit",
                                      "--description=keelhub self-update", "/bin/bash", "-c", "S", "a", "b"}));
}

// The lock wait covers the longest run: five targets, each with two download
// limits and the unit wait each for its unit to stop and start, and a minute
// more. The job waits for keelhub to come up as long as the tool waits for a
// unit.
// Leftovers of keelhub's job stay until no job can still need them.
TEST(SelfUpdateScript, WaitsForTheLongestRunAndKeepsTheStagedFileThatLong) {
  const auto limit = build_config::http_time_limit();
  const auto settling = build_config::keelhub_settling_time();
  const auto unit_wait = build_config::unit_wait();
  EXPECT_EQ(self_update_lock_wait(), 5 * (2 * limit + 2 * unit_wait) + std::chrono::seconds(60));
  EXPECT_EQ(self_update_unit_wait(), unit_wait);
  EXPECT_EQ(self_update_longest_settling(), 10 * settling);
  EXPECT_EQ(self_update_job_bound(), self_update_lock_wait() + 2 * self_update_unit_wait() +
                                         self_update_longest_settling() + std::chrono::seconds(10) +
                                         30 * (self_update_call_limit() + std::chrono::seconds(5)));
  EXPECT_EQ(self_update_job_lifetime(), self_update_job_bound() + std::chrono::minutes(5));
}

// Every case, handed to systemd-run as the tool hands it over, reaches the
// job's bash as it was; here systemd's part is the systemd-run stand-in's.
TEST(SelfUpdateScript, ReachesTheJobThroughSystemdsRewritingUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},       {"no dollar, 100% \\ 'quoted'", "no dollar, 100% \\ 'quoted'"},
      {"$", "$$"},    {"${HOME}", "$${HOME}"},
      {"$$", "$$$$"}, {"'/srv/odd ${X} $$ $y/bin'", "'/srv/odd $${X} $$$$ $$y/bin'"},
  };
  const testing::TempDir root;
  const testing::Standins systemd(root.path(), {"systemd-run"});
  testing::RunOptions options;
  systemd.apply_to(options.env);
  const auto queue = [&](const std::vector<std::string>& command) {
    const auto queued = testing::run_process(command[0], {command.begin() + 1, command.end()}, options);
    EXPECT_EQ(queued.exit_code, 0) << queued.err;
    const Calls jobs = systemd.queued_jobs();
    systemd.clear();
    return jobs.size() == 1 ? jobs[0] : std::vector<std::string>{};
  };
  for (const auto& [text, handed_over] : cases) {
    SCOPED_TRACE(text);
    const auto command = self_update_command(text, {text});
    ASSERT_EQ(command.size(), 8U);
    EXPECT_EQ(command[6], handed_over);
    EXPECT_EQ(command[7], handed_over);
    EXPECT_EQ(queue(command), (std::vector<std::string>{"/bin/bash", "-c", text, text}));
  }
  // The script itself, whose "${...}" systemd would otherwise expand.
  const std::string script(self_update_script());
  EXPECT_EQ(queue(self_update_command(script, {})), (std::vector<std::string>{"/bin/bash", "-c", script}));
}

// What the job asks of sleep and systemctl, leaving out its questions
// ("busctl get-property") and the waits between them.
Calls actions_of(const Calls& calls) {
  Calls actions;
  for (const auto& call : calls) {
    const bool question = call.size() > 1 && call[0] == "busctl" && call[1] == "get-property";
    const bool pause = call.size() == 2 && call[0] == "sleep" && call[1] != "2";
    if (!question && !pause) actions.push_back(call);
  }
  return actions;
}

// What a job that replaced keelhub does: no stop, a restart once the new
// build is in place.
const Calls kJobActions = {
    {"sleep", "2"}, {"systemctl", "reset-failed", "keelhub"}, {"systemctl", "restart", "--no-block", "keelhub"}};
// And what it does after that to put the old build back.
const Calls kRollBack = {{"systemctl", "reset-failed", "keelhub"}, {"systemctl", "restart", "--no-block", "keelhub"}};

Calls then(Calls calls, const Calls& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// A build of keelhub that runs: a copy of `program` with the build's name
// after it, so that each build is a file of its own that the stand-in
// systemd can run as keelhub's main process.
std::string runnable_build(const char* program, const std::string& name) {
  return testing::read_file(program) + "\nbuild " + name + "\n";
}

// Which build the file at `path` is: "old", "new", "broken", or its whole
// text when it is none of them.
std::string build_in(const fs::path& path) {
  const std::string text = testing::read_file(path);
  const auto mark = text.rfind("\nbuild ");
  if (mark == std::string::npos) return text;
  std::string name = text.substr(mark + 7);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

class KeelhubStage : public testing::ReplacementStage {
 protected:
  // Builds that stay up (sleep) and one that exits at once (false).
  const std::string old_build_ = runnable_build("/bin/sleep", "old");
  const std::string new_build_ = runnable_build("/bin/sleep", "new");
  const std::string broken_build_ = runnable_build("/bin/false", "broken");

  void TearDown() override {
    // keelhub's main processes as the stand-in left them (each ends by
    // itself within 30 s).
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(root(), error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      if (entry->path().extension() != ".unit") continue;
      std::istringstream state(testing::read_file(entry->path()));
      std::string active;
      std::string invocation;
      pid_t pid = 0;
      state >> active >> invocation >> pid;
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  // Stages keelhub's new build as the tool leaves it (mode 0755) and queues
  // its job.
  StageRun queue(const std::string& build) {
    testing::write_file(staged("keelhub"), build, 0755);
    return run_stage("keelhub", staged("keelhub"), installed("keelhub"));
  }
  StageRun queue() { return queue(new_build_); }

  // The job queued last, its settling time shortened to a second and its
  // unit wait to three.
  [[nodiscard]] std::vector<std::string> impatient_job() const {
    const Calls jobs = queued_jobs();
    EXPECT_FALSE(jobs.empty());
    if (jobs.empty()) return {};
    std::vector<std::string> job = jobs.back();
    EXPECT_EQ(job.size(), Job::kSize);
    if (job.size() != Job::kSize) return {};
    job[Job::kSettling] = "1";
    job[Job::kUnitWait] = "3";
    job[Job::kLongestSettling] = "3";
    return job;
  }

  // The environment of keelhub's job: the stand-in systemd runs keelhub's
  // installed build as its main process, for 30 s at most.
  [[nodiscard]] testing::Environment job_environment() const {
    testing::Environment env = environment();
    env.set("LUMBRA_STANDIN_EXEC_START", installed("keelhub")).set("LUMBRA_STANDIN_EXEC_ARGUMENT", "30");
    return env;
  }

  // Runs `job` as systemd would, with stand-ins for sleep, systemctl and
  // busctl, against keelhub running its installed build.
  testing::QueuedJobRun run_job(const std::vector<std::string>& job) {
    if (job.empty()) return {};
    const fs::path job_root = root() / ("keelhub-job-" + std::to_string(++jobs_));
    const testing::Environment env = job_environment();
    start_keelhub(job_root, env);
    return testing::run_queued_job(job, job_root, env);
  }

  // Has the stand-in systemd of a job under `job_root` run keelhub's
  // installed build, as it runs before the job starts.
  void start_keelhub(const fs::path& job_root, testing::Environment env) const {
    const testing::Standins boot(job_root / "boot", {"systemctl"});
    boot.apply_to(env);
    env.set("LUMBRA_STANDIN_LOG", (job_root / "standin-calls.log").string()).unset("LUMBRA_STANDIN_FAIL_ON");
    env.unset("LUMBRA_STANDIN_HOLD_ON");
    testing::RunOptions options;
    options.env = env;
    EXPECT_EQ(testing::run_process((boot.folder() / "systemctl").string(), {"start", "keelhub"}, options).exit_code, 0);
    fs::remove(job_root / "standin-calls.log");
  }

  // Queues keelhub's job and runs it; `before_job` runs in between.
  testing::QueuedJobRun queue_and_run_job(const std::function<void()>& before_job = [] {}) {
    return queue_and_run_job(new_build_, before_job);
  }
  testing::QueuedJobRun queue_and_run_job(
      const std::string& build, const std::function<void()>& before_job = [] {}) {
    const auto run = queue(build);
    EXPECT_TRUE(run.status.has_value()) << run.status.error().report();
    EXPECT_EQ(calls().size(), 1U);
    if (calls().size() != 1) return {};
    const auto job = impatient_job();
    before_job();
    return run_job(job);
  }

  int jobs_ = 0;
};

TEST_F(KeelhubStage, QueuesAJobThatInstallsTheStagedFileLater) {
  // systemd would expand "${HOME}" and turn "$$" into "$" in the job's
  // command line if the tool handed them over as they are.
  use_bin_dir(root() / "it's my $bin ${HOME} $$ dir");
  fs::create_directories(bin_dir());
  testing::write_file(installed("keelhub"), old_build_, 0755);

  const auto run = queue();
  ASSERT_TRUE(run.status.has_value()) << run.status.error().report();
  EXPECT_EQ(run.out,
            "Queued detached self-update (systemd-run, no script file on disk)\n"
            "lumbra-edge-updater: 'keelhub' updated successfully\n");

  // Nothing is touched until the job runs.
  EXPECT_EQ(build_in(installed("keelhub")), "old");
  EXPECT_EQ(build_in(staged("keelhub")), "new");

  // Every "$" reaches systemd doubled, and the job gets the script and the
  // paths exactly.
  const Calls queued = calls();
  ASSERT_EQ(queued.size(), 1U);
  ASSERT_EQ(queued[0].size(), 18U);
  const std::vector<std::string> fixed(queued[0].begin(), queued[0].begin() + 6);
  EXPECT_EQ(fixed, (std::vector<std::string>{"systemd-run", "--no-block", "--remain-after-exit",
                                             "--description=keelhub self-update", "/bin/bash", "-c"}));
  EXPECT_NE(queued[0][8].find("my $$bin $${HOME} $$$$ dir"), std::string::npos) << queued[0][8];
  std::vector<std::string> expected = {"/bin/bash", "-c", std::string(self_update_script())};
  const auto arguments = self_update_arguments(
      {staged("keelhub"), installed("keelhub"), bin_dir() / "keelhub.kept.1765791234567", bin_dir()});
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(queued_jobs(), Calls{expected});

  // Run the job as systemd would, with stand-ins for sleep and systemctl.
  const auto job = run_job(impatient_job());
  EXPECT_EQ(job.result.exit_code, 0) << job.result.err;
  EXPECT_EQ(actions_of(job.tool_calls), kJobActions);
  EXPECT_EQ(build_in(installed("keelhub")), "new");
  EXPECT_EQ(mode_of(installed("keelhub")), 0755);
  EXPECT_EQ(testing::entries_of(bin_dir()), std::vector<std::string>{"keelhub"}) << "nothing staged or kept is left";
}

// A job whose staged file is gone leaves keelhub alone. The run that stages
// a keelhub removes every other staged keelhub under its lock, whatever its
// suffix (a clock set back gives an earlier build a larger one): their jobs
// then find nothing to install, and none is held back by a name.
TEST_F(KeelhubStage, JobLeavesKeelhubAloneWithoutItsStagedFileAndTheRunRemovesOlderOnes) {
  const std::string larger = (bin_dir() / "keelhub.tmp.1765791299999").string();
  const std::string smaller = (bin_dir() / "keelhub.tmp.1765791200000").string();
  struct Case {
    const char* what;
    std::function<void()> before_run;
    std::function<void()> before_job;
    std::vector<std::string> left;  // in the bin dir
    bool installs;
  };
  const Case cases[] = {
      {"the staged file has gone", [] {}, [this] { fs::remove(staged("keelhub")); }, {"keelhub"}, false},
      {"an earlier build is staged with a larger suffix",
       [&] { testing::write_file(larger, "earlier", 0755); },
       [] {},
       {"keelhub"},
       true},
      {"an earlier build is staged with a smaller suffix",
       [&] { testing::write_file(smaller, "earlier", 0755); },
       [] {},
       {"keelhub"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standins().clear();
    testing::write_file(installed("keelhub"), old_build_, 0755);
    c.before_run();
    const auto job = queue_and_run_job(c.before_job);
    EXPECT_EQ(job.result.exit_code, 0) << job.result.err;
    const Calls expected = c.installs ? kJobActions : Calls{{"sleep", "2"}};
    EXPECT_EQ(actions_of(job.tool_calls), expected) << "keelhub was touched";
    EXPECT_EQ(build_in(installed("keelhub")), c.installs ? "new" : "old");
    EXPECT_EQ(testing::entries_of(bin_dir()), c.left);
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
  }
}

// keelhub is the only way a fix reaches the device: a new build that does
// not come up, or a restart that systemd refuses, puts the old build back
// and restarts keelhub, and the job ends with 1: the old build is installed.
TEST_F(KeelhubStage, JobPutsTheOldBuildBackAndRestartsKeelhubWhenTheNewOneIsNotUp) {
  struct Case {
    const char* what;
    const std::string* build;
    std::optional<testing::StandinFailure> failure;
  };
  const Case cases[] = {
      {"the new build exits at once", &broken_build_, std::nullopt},
      {"its restart is refused", &new_build_, testing::StandinFailure{"systemctl restart", "Access denied\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_environment();
    standins().clear();
    testing::write_file(installed("keelhub"), old_build_, 0755);
    if (c.failure) fail(*c.failure);
    const auto job = queue_and_run_job(*c.build);
    EXPECT_EQ(job.result.exit_code, 1) << "the old build is installed again\n" << job.result.err;
    EXPECT_NE(job.result.err.find("putting the old build back"), std::string::npos) << job.result.err;
    EXPECT_EQ(actions_of(job.tool_calls), then(kJobActions, kRollBack));
    EXPECT_EQ(build_in(installed("keelhub")), "old");
    EXPECT_EQ(testing::mode_of(installed("keelhub")), 0755U);
    EXPECT_EQ(testing::entries_of(bin_dir()), std::vector<std::string>{"keelhub"}) << "nothing kept is left";
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
  }
}

// The put-back never loses the old build: when its rename fails (an I/O
// error, a file system gone read-only) the old build keeps its second name,
// the failure is reported, keelhub is restarted all the same, and the job
// ends with 2: the new build is still installed. A put-back that works is
// flushed, so that a power cut cannot bring the new build back.
TEST_F(KeelhubStage, JobRollBackKeepsTheOldBuildWhenItsPutBackFailsAndFlushes) {
  testing::FaultyFileSystem disk(root() / "disk");
  LUMBRA_REQUIRE_FUSE(disk);
  use_bin_dir(disk.path() / "bin");
  fs::create_directories(bin_dir());
  struct Case {
    const char* what;
    std::optional<testing::Fault> fault;
    int exit_code;
    const char* report;           // in the job's journal
    const char* installed_build;  // after the job
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"the put-back works", std::nullopt, 1, "putting the old build back", "old", {"keelhub"}},
      {"the put-back rename fails",
       testing::Fault("rename", EIO).on_paths("/bin/keelhub.kept.*"),
       2,
       "cannot put ",
       "broken",
       {"keelhub", "keelhub.kept.1765791234567"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_environment();
    standins().clear();
    disk.clear_faults();
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
    testing::write_file(installed("keelhub"), old_build_, 0755);
    const auto flushes_before = disk.count("fsyncdir").calls;
    if (c.fault) disk.fail(*c.fault);
    const auto job = queue_and_run_job(broken_build_);
    EXPECT_EQ(job.result.exit_code, c.exit_code) << job.result.err;
    EXPECT_NE(job.result.err.find(c.report), std::string::npos) << job.result.err;
    EXPECT_EQ(actions_of(job.tool_calls), then(kJobActions, kRollBack)) << "keelhub was not restarted";
    EXPECT_EQ(build_in(installed("keelhub")), c.installed_build);
    disk.clear_faults();
    EXPECT_EQ(testing::entries_of(bin_dir()), c.left);
    if (c.left.size() > 1) {
      EXPECT_EQ(build_in(bin_dir() / c.left[1]), "old") << "the old build was lost";
    }
    // One flush after the new build's rename, one after the put-back.
    EXPECT_GE(disk.count("fsyncdir").calls - flushes_before, 2U) << "the put-back was not flushed";
  }
}

// Once the put-back has begun, a stop request (SIGTERM, as systemd sends
// it to the job) does not cut it short: here it comes while the put-back's
// first systemctl call runs, and keelhub is still restarted on its old build.
TEST_F(KeelhubStage, JobRollBackIsNotCutShortByASignal) {
  testing::write_file(installed("keelhub"), old_build_, 0755);
  ASSERT_TRUE(queue(broken_build_).status.has_value());
  const std::vector<std::string> queued = impatient_job();
  ASSERT_FALSE(queued.empty());
  const fs::path job_root = root() / "signalled-job";
  const testing::Standins tools(job_root, {"sleep", "systemctl", "busctl"});
  testing::Environment env = job_environment();
  start_keelhub(job_root, env);
  tools.apply_to(env);
  // The first reset-failed comes before the new build's restart, the second
  // in the put-back.
  tools.hold(env, "systemctl reset-failed", 1);
  testing::BackgroundProcess job(queued[0], {queued.begin() + 1, queued.end()}, env);
  ASSERT_TRUE(tools.held() || tools.held()) << "the job never put the old build back";
  job.kill(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tools.release();
  const auto result = job.wait(std::chrono::seconds(30));
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(actions_of(tools.calls()), then(kJobActions, kRollBack)) << "the put-back was cut short";
  EXPECT_EQ(build_in(installed("keelhub")), "old");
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
    const std::string& build;
    const char* installed_build;  // after the job
  };
  const Case cases[] = {
      {"the new build stays up", new_build_, "new"},
      {"the new build exits at once", broken_build_, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_environment();
    standins().clear();
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
    testing::write_file(installed("keelhub"), old_build_, 0755);
    standins().hold(environment(), "systemctl restart");
    testing::QueuedJobRun job;
    std::thread systemd([&] { job = queue_and_run_job(c.build); });
    const bool held = standins().held();
    EXPECT_TRUE(held) << "the job did not restart keelhub";
    if (held) {
      EXPECT_EQ(testing::read_file(installed("keelhub")), c.build) << "held after the rename";
      EXPECT_TRUE(recorded()) << "no record of the trial while the new build is tried";
    }
    standins().release();
    systemd.join();
    EXPECT_EQ(build_in(installed("keelhub")), c.installed_build) << job.result.err;
    EXPECT_FALSE(recorded()) << "the trial's record outlived its end";
  }
}

// The old build keeps a second name while the new one is tried: a hard link,
// or a flushed copy where the file system has none. Where neither can be
// made, the job fails before it touches keelhub.
TEST_F(KeelhubStage, JobKeepsACopyWithoutHardLinksAndTouchesNothingWithoutEither) {
  testing::FaultyFileSystem disk(root() / "disk");
  LUMBRA_REQUIRE_FUSE(disk);
  use_bin_dir(disk.path() / "bin");
  fs::create_directories(bin_dir());

  // No hard links: the new build is installed, the old one kept as a copy.
  testing::write_file(installed("keelhub"), old_build_, 0755);
  disk.fail(testing::Fault("link", EPERM));
  auto job = queue_and_run_job(broken_build_);
  EXPECT_EQ(job.result.exit_code, 1) << job.result.err;
  EXPECT_EQ(actions_of(job.tool_calls), then(kJobActions, kRollBack));
  EXPECT_EQ(build_in(installed("keelhub")), "old") << "the copy did not bring the old build back";
  EXPECT_EQ(testing::mode_of(installed("keelhub")), 0755U);
  EXPECT_GE(disk.count("link").failed, 1U);
  EXPECT_GE(disk.count("fsync").calls, 1U) << "the copy was not flushed";

  // Neither links nor new files: keelhub is not touched.
  reset_environment();
  standins().clear();
  disk.fail(testing::Fault("create", ENOSPC).on_paths("/bin/keelhub.kept.*"));
  job = queue_and_run_job();
  EXPECT_EQ(job.result.exit_code, 1);
  EXPECT_NE(job.result.err.find("cannot keep the old build"), std::string::npos) << job.result.err;
  EXPECT_EQ(actions_of(job.tool_calls), (Calls{{"sleep", "2"}})) << "keelhub was touched";
  EXPECT_EQ(build_in(installed("keelhub")), "old");
  EXPECT_EQ(build_in(staged("keelhub")), "new");
}

// A unit that systemd could not start again is never touched: the job
// leaves keelhub alone on its old build and says why.
TEST_F(KeelhubStage, JobLeavesAUnitThatCannotStartAgainAlone) {
  for (const char* load_state : {"masked", "not-found", "error"}) {
    SCOPED_TRACE(load_state);
    reset_environment();
    standins().clear();
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
    testing::write_file(installed("keelhub"), old_build_, 0755);
    environment().set("LUMBRA_STANDIN_LOAD_STATE", load_state);
    const auto job = queue_and_run_job();
    EXPECT_EQ(job.result.exit_code, 1);
    EXPECT_NE(job.result.err.find("keelhub cannot be restarted (its unit is " + std::string(load_state) + ")"),
              std::string::npos)
        << job.result.err;
    EXPECT_EQ(actions_of(job.tool_calls), (Calls{{"sleep", "2"}})) << "keelhub was touched";
    EXPECT_EQ(build_in(installed("keelhub")), "old");
  }
}

// The job takes the bin dir as a run does, so that it never touches keelhub
// under a run keelhub started; if the wait runs out it leaves keelhub alone
// on its old build and fails. It asks flock only what every flock answers,
// busybox's too, which has neither -w nor -E. (Its wait for a run that ends
// is shown under the real systemd.)
TEST_F(KeelhubStage, JobGivesUpWaitingForTheBinDirWithoutTouchingKeelhub) {
  const fs::path busybox = "/var/cache/lumbra-vm/amd64/root/bin/busybox";
  const std::pair<const char*, std::optional<fs::path>> flocks[] = {{"util-linux", std::nullopt}, {"busybox", busybox}};
  for (const auto& [which, program] : flocks) {
    SCOPED_TRACE(which);
    if (program) {
      LUMBRA_REQUIRE(fs::exists(*program) ? std::nullopt
                                          : std::optional<std::string>(
                                                program->string() + " is missing (scripts/setup/install-vm-deps.sh)"));
      fs::create_directories(root() / "busybox");
      fs::create_symlink(*program, root() / "busybox" / "flock");
      environment().prepend_path(root() / "busybox");
    }
    standins().clear();
    for (const auto& name : testing::entries_of(bin_dir())) fs::remove(bin_dir() / name);
    testing::write_file(installed("keelhub"), old_build_, 0755);
    ASSERT_TRUE(queue().status.has_value());
    std::vector<std::string> impatient = impatient_job();
    ASSERT_FALSE(impatient.empty());
    impatient[Job::kLockWait] = "1";  // the lock wait, made a second long here

    testing::BackgroundProcess run("/usr/bin/flock", {bin_dir().string(), "sleep", "30"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto job = run_job(impatient);
    EXPECT_EQ(job.result.exit_code, 1);
    EXPECT_NE(job.result.err.find("the bin dir stayed busy for 1 s"), std::string::npos) << job.result.err;
    EXPECT_EQ(actions_of(job.tool_calls), (Calls{{"sleep", "2"}})) << "keelhub was touched";
    EXPECT_EQ(build_in(installed("keelhub")), "old");
    EXPECT_EQ(testing::entries_of(bin_dir()), (std::vector<std::string>{"keelhub", "keelhub.tmp.1765791234567"}));
    run.kill(SIGKILL);
  }
}

// Every wait and bound of the job counts on the boot-time clock, which a
// step of the wall clock does not move: the job reads /proc/uptime, and
// nothing of bash or the system that follows the wall clock ($SECONDS,
// $EPOCHSECONDS, $EPOCHREALTIME, date, printf's %(...)T).
TEST(SelfUpdateScript, CountsItsWaitsOnTheBootTimeClockAlone) {
  const std::string script(self_update_script());
  EXPECT_NE(script.find("</proc/uptime"), std::string::npos);
  for (const char* wall_clock : {"SECONDS", "EPOCH", "$(date", "`date", " date ", ")T", "TMOUT"}) {
    EXPECT_EQ(script.find(wall_clock), std::string::npos) << wall_clock;
  }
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
  ASSERT_EQ(queued[0].size(), 18U);
  const Calls jobs = queued_jobs();
  ASSERT_EQ(jobs.size(), 1U);
  ASSERT_EQ(jobs[0].size(), Job::kSize);
  EXPECT_EQ(jobs[0][Job::kStaged], bin_dir() / "keelhub.tmp.1765791234567");
  EXPECT_EQ(jobs[0][Job::kInstalled], bin_dir() / "keelhub");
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
