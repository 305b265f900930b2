// A power cut at any write of an update leaves every binary whole. One amd64
// VM records the update of all six binaries and keelhub's job on ext4 disks
// whose writes and flushes are logged (power_cut_lab.hpp); the explorer then
// rebuilds every disk a cut could leave and checks each as the device would
// find it after its reboot (explorer.hpp).
//
// Scenarios, one disk each:
//   ordered    ext4 as mkfs and mount make it (data=ordered, auto_da_alloc)
//   writeback  data=writeback,noauto_da_alloc,commit=1: ext4 orders no data
//              before the names that point to it, so the tool's own flushes
//              are all that does
//   no-unnamed-files  the same, with a build of the tool that meets a bin
//              dir refusing unnamed files and stages through a partial file
//   rollback   writeback committing every minute (nothing commits during
//              keelhub's job but the job), keelhub alone, its new build
//              restarted by systemd again and again: its job puts the old
//              build back
// Each disk is checked as the device's next boot finds it: after e2fsck,
// the boot's recovery of keelhub's trial puts the kept build back if the
// job's trial record is there (BootRecovery in explorer.hpp).
// and the controls, each a build or setting that leaves flushes out, where
// the explorer must find the broken states of its kind:
//   unflushed  writeback, every flush of the tool and the job made nothing
//              (libeatmydata): binaries torn or missing
//   no-dir-flush     writeback, the tool without its flush of the bin dir
//              after each rename: updates it reported undone
//   no-staged-flush  writeback, the tool without the staged file's flush
//              before it is named: binaries not whole
//   no-trial-record  as rollback, the new build stays up, its job without
//              its trial record: the untried build kept by a cut during
//              its settling
//   no-job-rename-flush  as rollback, the new build stays up, its job
//              without its trial record and the flush after its rename:
//              keelhub old again once started
//   no-put-back-flush    as rollback, its job without its trial record and
//              the flush after it puts the old build back: the bad build
//              back after that
//   ordered-unflushed  (the long sweep only) no flushes on default ext4
//
// Settings from the environment, for the long sweep (scripts/ci/power-cut-sweep.sh):
//   LUMBRA_POWER_CUT_SCALE                 binaries' sizes times this (1)
//   LUMBRA_POWER_CUT_EVERY_SUBSET_UP_TO    see ExplorationBounds (8)
//   LUMBRA_POWER_CUT_SINGLE_LOSSES_UP_TO   (64)
//   LUMBRA_POWER_CUT_SAMPLED_SUBSETS       per window beyond every subset (256)
//   LUMBRA_POWER_CUT_TORN_LENGTHS          per write (1)
//   LUMBRA_POWER_CUT_REPORT_DIR            where each scenario's report, write log and base image are kept
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/standins.hpp"
#include "install/self_update.hpp"
#include "power_cut/disk_image.hpp"
#include "power_cut/explorer.hpp"
#include "power_cut/power_cut_lab.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::ExplorationReport;
using testing::PowerCutScenario;
using testing::Recording;

std::string setting(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

testing::ExplorationBounds bounds_from_environment() {
  testing::ExplorationBounds bounds;
  bounds.every_subset_up_to = std::stoul(setting("LUMBRA_POWER_CUT_EVERY_SUBSET_UP_TO", "8"));
  bounds.single_losses_up_to = std::stoul(setting("LUMBRA_POWER_CUT_SINGLE_LOSSES_UP_TO", "64"));
  bounds.sampled_subsets_per_window = std::stoul(setting("LUMBRA_POWER_CUT_SAMPLED_SUBSETS", "256"));
  bounds.torn_lengths_per_write = std::stoul(setting("LUMBRA_POWER_CUT_TORN_LENGTHS", "1"));
  return bounds;
}

// A control only needs to show its kind of break: its states are explored
// within the narrower bounds of a quick look.
testing::ExplorationBounds control_bounds() {
  testing::ExplorationBounds bounds;
  bounds.every_subset_up_to = 5;
  bounds.sampled_subsets_per_window = 0;
  bounds.torn_lengths_per_write = 0;
  return bounds;
}

const char* const kNoDataOrdering = "data=writeback,noauto_da_alloc,commit=1";
// keelhub's job runs for seconds: with ext4 committing every second, a
// commit of its own may or may not come between the job's rename and its
// start of keelhub. Committing only every minute, ext4 commits nothing
// during the job, and the job's flushes are all that do.
const char* const kNoDataOrderingCommitEachMinute = "data=writeback,noauto_da_alloc,commit=60";
const fs::path kWithoutBinDirFlush = LUMBRA_CONTROL_WITHOUT_BIN_DIR_FLUSH_PATH;
const fs::path kWithoutStagedFlush = LUMBRA_CONTROL_WITHOUT_STAGED_FLUSH_PATH;
const fs::path kWithoutUnnamedFiles = LUMBRA_CONTROL_WITHOUT_UNNAMED_FILES_PATH;
const fs::path kTrialRecovery = LUMBRA_TRIAL_RECOVERY_SCRIPT;

// A copy of keelhub's job as the tool hands it over (without its comment and
// blank lines) in which the named steps do nothing: the job controls' only
// change. Each step is defined again, as `:`, just before the job's one call
// of main, so that bash runs the new definition and the step succeeds
// without doing anything. A control so rests on the steps' names, not on
// their text: any line of the job may change, and a step that is gone or
// renamed throws here rather than leave a control that changes nothing. The
// shipped job has no switch for this: only this copy, written for the
// guest, holds the new definitions.
fs::path job_without(const fs::path& dir, const std::string& name, const std::vector<std::string>& steps) {
  std::string script(self_update_script());
  const std::string main_call = "\nmain\n";
  if (!script.ends_with(main_call)) throw std::runtime_error("keelhub's job does not end with its call of main");
  std::string redefinitions;
  for (const auto& step : steps) {
    const std::string definition = "\n" + step + "() {";
    const std::size_t at = script.find(definition);
    if (at == std::string::npos || script.find(definition, at + 1) != std::string::npos) {
      throw std::runtime_error("keelhub's job has not exactly one step " + step + "()");
    }
    redefinitions += step + "() { :; }\n";
  }
  script.insert(script.size() - main_call.size() + 1, redefinitions);
  const fs::path copy = dir / name;
  testing::write_file(copy, script);
  return copy;
}

// The job's steps that record and end its trial.
const std::vector<std::string> kTrialRecordSteps = {"begin_trial", "end_trial"};

std::vector<std::string> with_trial_record_steps(std::vector<std::string> steps) {
  steps.insert(steps.end(), kTrialRecordSteps.begin(), kTrialRecordSteps.end());
  return steps;
}

// The controls update only what shows their kind of break: small binaries
// where a lost name is the break, one past the direct-write size where a
// lost tail is, keelhub alone where its job's flushes are. Changed copies of
// the job are written to `dir`.
std::vector<PowerCutScenario> scenarios_to_record(const fs::path& dir) {
  const fs::path without_trial_record = job_without(dir, "job-without-trial-record.sh", kTrialRecordSteps);
  const fs::path without_rename_flush =
      job_without(dir, "job-without-rename-flush.sh", with_trial_record_steps({"flush_after_rename"}));
  const fs::path without_put_back_flush =
      job_without(dir, "job-without-put-back-flush.sh", with_trial_record_steps({"flush_after_put_back"}));
  std::vector<PowerCutScenario> scenarios = {
      {.name = "ordered", .mount_options = "rw"},
      {.name = "writeback", .mount_options = kNoDataOrdering},
      {.name = "no-unnamed-files",
       .mount_options = kNoDataOrdering,
       .tool = kWithoutUnnamedFiles,
       .targets = {"lumbra-finder", "mosaic-host"}},
      {.name = "rollback",
       .mount_options = kNoDataOrderingCommitEachMinute,
       .targets = {"keelhub"},
       .new_keelhub_restarts = true},
      {.name = "unflushed", .mount_options = kNoDataOrdering, .flushes = false},
      {.name = "no-dir-flush",
       .mount_options = kNoDataOrdering,
       .tool = kWithoutBinDirFlush,
       .targets = {"lumbra-finder", "mosaic-warmer"}},
      {.name = "no-staged-flush",
       .mount_options = kNoDataOrdering,
       .tool = kWithoutStagedFlush,
       .targets = {"mosaic-host"}},
      {.name = "no-trial-record",
       .mount_options = kNoDataOrderingCommitEachMinute,
       .targets = {"keelhub"},
       .job = without_trial_record,
       .trial = "cut"},
      {.name = "no-job-rename-flush",
       .mount_options = kNoDataOrderingCommitEachMinute,
       .targets = {"keelhub"},
       .job = without_rename_flush,
       .trial = "without"},
      {.name = "no-put-back-flush",
       .mount_options = kNoDataOrderingCommitEachMinute,
       .targets = {"keelhub"},
       .job = without_put_back_flush,
       .new_keelhub_restarts = true,
       .trial = "without"},
  };
  if (GTEST_FLAG_GET(also_run_disabled_tests)) {
    scenarios.push_back({.name = "ordered-unflushed", .mount_options = "rw", .flushes = false});
  }
  return scenarios;
}

// The binaries a scenario updates.
std::vector<std::string> updated_targets(const PowerCutScenario& scenario, const testing::Builds& builds) {
  if (!scenario.targets.empty()) return scenario.targets;
  std::vector<std::string> all;
  for (const auto& target : builds) all.push_back(target.name);
  return all;
}

bool updates_keelhub(const PowerCutScenario& scenario, const testing::Builds& builds) {
  const auto targets = updated_targets(scenario, builds);
  return std::find(targets.begin(), targets.end(), "keelhub") != targets.end();
}

// One recording for every test: a VM boot and the update of four disks take
// about a minute.
struct RecordedUpdates {
  testing::TempDir dir;
  std::optional<std::string> unmet;
  std::string failure;
  std::unique_ptr<testing::PowerCutLab> lab;
  testing::VmRun run;
  std::vector<Recording> recordings;
};

class PowerCut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    recorded_ = std::make_unique<RecordedUpdates>();
    recorded_->unmet = testing::recording_unmet_needs(true);
    if (recorded_->unmet) return;
    recorded_->lab = std::make_unique<testing::PowerCutLab>(recorded_->dir.path(),
                                                            std::stod(setting("LUMBRA_POWER_CUT_SCALE", "1")));
    recorded_->recordings = recorded_->lab->record(scenarios_to_record(recorded_->dir.path()), recorded_->run);
    if (!recorded_->run.finished) recorded_->failure = recorded_->run.failure;
    std::cout << "[ TIMING   ] the guest script started " << recorded_->run.boot_seconds
              << " s after the kernel and ran " << recorded_->run.script_seconds << " s; "
              << recorded_->run.wall_seconds << " s from qemu's start\n";
  }

  static void TearDownTestSuite() { recorded_.reset(); }

  void SetUp() override {
    LUMBRA_REQUIRE(recorded_->unmet);
    ASSERT_EQ(recorded_->failure, "") << "the VM did not record the update";
  }

  // Checks that the guest recorded a whole update of `name`, then explores
  // every cut; prints the report and keeps it where the sweep asks. Nothing
  // when the recording is not whole.
  static std::optional<ExplorationReport> explore(const std::string& name, bool control = false) {
    const auto& recordings = recorded_->recordings;
    const auto found = std::find_if(recordings.begin(), recordings.end(),
                                    [&](const Recording& recording) { return recording.scenario.name == name; });
    if (found == recordings.end()) throw std::runtime_error("no recording of " + name);
    const Recording& recording = *found;
    const testing::PowerCutLab& lab = *recorded_->lab;
    expect_whole_update(recording);
    if (HasFatalFailure()) return std::nullopt;

    const testing::WriteLog log = testing::WriteLog::read(recording.write_log);
    EXPECT_TRUE(testing::replay_all(log, lab.base_image(), lab.layout()) ==
                testing::read_file(recording.disk).substr(0, lab.layout().file_system_bytes))
        << "replaying the write log does not give the disk the guest left";

    testing::ExplorationSetup setup;
    setup.layout = lab.layout();
    setup.bounds = control ? control_bounds() : bounds_from_environment();
    setup.follow_up = {testing::tool_under_test_path(), lab.server().url("files/fw/"), self_update_job_lifetime()};
    setup.recovery = testing::BootRecovery{kTrialRecovery, "/mnt/" + name, "/trial"};
    // The guest's marks (power_cut_guest.sh): once the tool has ended; once
    // keelhub's job is about to record its trial (just before its rename);
    // once it has renamed, flushed and started keelhub; once it is about to
    // end the trial (its new build has stayed up, or the old one is back and
    // flushed); once it has put the old build back, flushed and restarted it;
    // and once the job has ended.
    const bool keelhub = updates_keelhub(recording.scenario, lab.builds());
    const bool rolled_back = keelhub && recording.scenario.new_keelhub_restarts;
    const bool trial_rules = recording.scenario.trial != "without";
    testing::DurabilityRule after_tool{
        "what the tool replaced stays new", {"job", "trial-begun", "trial-ending", "unmount", "end"}, {}};
    if (keelhub) after_tool.steps.insert("keelhub-started");
    if (rolled_back) after_tool.steps.insert("keelhub-restarted");
    for (const auto& target : updated_targets(recording.scenario, lab.builds())) {
      if (target != "keelhub") after_tool.new_targets.push_back(target);
    }
    if (!after_tool.new_targets.empty()) setup.durable.push_back(after_tool);
    // A trial counts only once it has ended: until then the boot's recovery
    // puts the old build back.
    if (keelhub && !rolled_back && trial_rules) {
      setup.durable.push_back(
          {"keelhub is old until its trial has ended", {"trial-begun", "keelhub-started"}, {"keelhub"}, "old"});
      setup.durable.push_back({"keelhub is new once its trial has ended", {"unmount", "end"}, {"keelhub"}});
    }
    if (rolled_back && trial_rules) {
      setup.durable.push_back(
          {"keelhub is old from its trial on, once its new build failed",
           {"trial-begun", "keelhub-started", "trial-ending", "keelhub-restarted", "unmount", "end"},
           {"keelhub"},
           "old"});
    }
    // The rules of a job without a trial record: its own flushes are all
    // that keep what it did.
    if (keelhub && !rolled_back && !trial_rules) {
      setup.durable.push_back({"keelhub stays new once started", {"keelhub-started", "unmount", "end"}, {"keelhub"}});
    }
    if (rolled_back && !trial_rules) {
      setup.durable.push_back(
          {"keelhub is old once put back", {"keelhub-restarted", "unmount", "end"}, {"keelhub"}, "old"});
    }
    const ExplorationReport report = testing::explore_power_cuts(log, lab.base_image(), lab.builds(), setup);
    std::cout << "[ REPORT   ] " << name << " (mount -o " << recording.scenario.mount_options
              << (recording.scenario.flushes ? "" : ", no flushes")
              << (recording.scenario.tool.empty() ? "" : ", " + recording.scenario.tool.filename().string()) << "):\n"
              << report.text();
    expect_marks(recording.scenario, report);
    for (const auto& [rule, states] : report.rules)
      EXPECT_GT(states, 0U) << "the rule \"" << rule << "\" never applied";
    keep(recording, report);
    ::testing::Test::RecordProperty("states", std::to_string(report.states));
    ::testing::Test::RecordProperty("broken_states", std::to_string(report.broken_states()));
    return report;
  }

  static void expect_whole_update(const Recording& recording) {
    const testing::Builds& builds = recorded_->lab->builds();
    const auto result = [&](const std::string& file) { return testing::read_file(recording.results / file); };
    ASSERT_EQ(result("tool-status"), "0\n") << result("tool-stderr");
    const bool rolled_back = recording.scenario.new_keelhub_restarts;
    if (updates_keelhub(recording.scenario, builds)) {
      EXPECT_EQ(result("job-status"), rolled_back ? "1\n" : "0\n") << result("job-output");
      if (rolled_back) {
        EXPECT_NE(result("job-output").find("the new build did not stay up"), std::string::npos)
            << result("job-output");
        EXPECT_NE(result("job-output").find("putting the old build back"), std::string::npos) << result("job-output");
      }
      const testing::Calls calls = testing::calls_in_log(recording.results / "calls");
      const auto queued =
          std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call[0] == "systemd-run"; });
      ASSERT_NE(queued, calls.end()) << "no systemd-run call";
      ASSERT_GE(queued->size(), 6U);
      EXPECT_EQ(std::vector<std::string>(queued->begin(), queued->begin() + 6),
                (std::vector<std::string>{"systemd-run", "--no-block", "--remain-after-exit",
                                          "--description=keelhub self-update", "/bin/bash", "-c"}));
    } else {
      EXPECT_EQ(result("job-status"), "none\n");
    }
    // The last state of all: the guest's own end, every binary it updated
    // new (but keelhub where its job put the old build back), the others old.
    const testing::ScratchDisk scratch;
    const testing::LoopMount mount(recording.disk, scratch.mount_point(), true);
    ASSERT_FALSE(mount.error()) << *mount.error();
    const auto updated = updated_targets(recording.scenario, builds);
    std::string expected;
    for (const auto& target : builds) {
      const bool fresh = std::find(updated.begin(), updated.end(), target.name) != updated.end() &&
                         !(rolled_back && target.name == "keelhub");
      expected += (expected.empty() ? "" : ", ") + target.name + (fresh ? " new" : " old");
    }
    EXPECT_EQ(testing::read_bin_dir(scratch.mount_point() / "bin", builds).summary(builds), expected);
    EXPECT_EQ(testing::entries_of(scratch.mount_point() / "trial"), std::vector<std::string>{})
        << "a trial record outlived the job";
  }

  // The guest marked every step, in order, and each step sent the disk what
  // it must have: the rules above rest on these marks.
  static void expect_marks(const PowerCutScenario& scenario, const ExplorationReport& report) {
    const bool keelhub = updates_keelhub(scenario, recorded_->lab->builds());
    const bool rolled_back = keelhub && scenario.new_keelhub_restarts;
    const bool recorded = keelhub && scenario.trial == "recorded";
    std::vector<std::string> expected = {"mount", "tool", "job"};
    if (recorded) expected.push_back("trial-begun");
    if (keelhub) expected.push_back("keelhub-started");
    if (recorded) expected.push_back("trial-ending");
    if (rolled_back) expected.push_back("keelhub-restarted");
    expected.insert(expected.end(), {"unmount", "end"});
    ASSERT_EQ(report.mark_sequence(), expected);
    const auto step = [&](const std::string& mark) {
      return *std::find_if(report.steps.begin(), report.steps.end(),
                           [&](const testing::MarkedStep& found) { return found.mark == mark; });
    };
    const std::size_t targets = updated_targets(scenario, recorded_->lab->builds()).size();
    EXPECT_GE(step("tool").writes, 1U);
    if (scenario.flushes) {
      // Each binary's data and name, at the least; each staged file's flush,
      // and the bin dir's after each rename.
      EXPECT_GE(step("tool").writes, 2 * targets);
      EXPECT_GE(step("tool").flushes, 2 * targets - (keelhub ? 1 : 0));
      // keelhub's job as the tool hands it over flushes after its rename,
      // and after it puts the old build back.
      if (keelhub && scenario.job.empty()) {
        // The trial's record, then the rename.
        EXPECT_GE(step("trial-begun").writes, 2U) << "the trial's record and keelhub's rename";
        EXPECT_GE(step("trial-begun").flushes, 2U);
        if (rolled_back) {
          EXPECT_GE(step("keelhub-started").writes, 1U) << "the old build's rename back";
          EXPECT_GE(step("keelhub-started").flushes, 1U);
        }
      }
    }
    EXPECT_GE(step("unmount").writes, 1U) << "the unmount's superblock";
  }

  static void keep(const Recording& recording, const ExplorationReport& report) {
    const std::string folder = setting("LUMBRA_POWER_CUT_REPORT_DIR", "");
    if (folder.empty()) return;
    const fs::path dir = fs::path(folder) / recording.scenario.name;
    fs::create_directories(dir);
    testing::write_file(dir / "report.txt", report.text());
    fs::copy_file(recording.write_log, dir / "write.log", fs::copy_options::overwrite_existing);
    testing::write_file(dir / "base.img", recorded_->lab->base_image());
  }

  // The broken states of a binary not whole or gone (a staged one too).
  // A control whose one missing flush must show as states broken by `kind`
  // (named `found_as` in the output), with every binary still whole (`whole`
  // says why they must be; empty where the missing flush breaks them too).
  static void expect_control_finds(const std::string& name, const std::string& kind, const std::string& found_as,
                                   const std::string& whole) {
    const auto report = explore(name, true);
    ASSERT_TRUE(report);
    const std::size_t found = report->broken_states_with({kind});
    std::cout << "[ CONTROL  ] " << name << ": " << found << " states with " << found_as << ", "
              << broken_binaries(*report) << " with a binary not whole\n";
    EXPECT_GT(found, 0U) << report->text();
    if (!whole.empty()) {
      EXPECT_EQ(broken_binaries(*report), 0U) << whole << ":\n" << report->text();
    }
  }

  static std::size_t broken_binaries(const ExplorationReport& report) {
    return report.broken_states_with({"not a whole build", " is missing", "staged file not the whole new build"});
  }

  static inline std::unique_ptr<RecordedUpdates> recorded_;
};

TEST_F(PowerCut, FlushedUpdateOnDefaultExt4LeavesEveryBinaryWhole) {
  const auto report = explore("ordered");
  ASSERT_TRUE(report);
  EXPECT_GT(report->lossy_states, 0U) << "no state lost a write: the reordering was not explored";
  EXPECT_EQ(report->broken_states(), 0U) << report->text();
}

TEST_F(PowerCut, FlushedUpdateWithoutExt4sDataOrderingLeavesEveryBinaryWhole) {
  const auto report = explore("writeback");
  ASSERT_TRUE(report);
  EXPECT_GT(report->lossy_states, 0U) << "no state lost a write: the reordering was not explored";
  EXPECT_EQ(report->broken_states(), 0U) << report->text();
}

TEST_F(PowerCut, FlushedUpdateStagedThroughAPartialFileLeavesEveryBinaryWhole) {
  const auto report = explore("no-unnamed-files");
  ASSERT_TRUE(report);
  EXPECT_GT(report->lossy_states, 0U) << "no state lost a write: the reordering was not explored";
  EXPECT_EQ(report->broken_states(), 0U) << report->text();
}

// keelhub's new build keeps restarting: its job puts the old build back, and
// from then on every cut leaves the old build.
TEST_F(PowerCut, KeelhubPutBackByItsJobStaysOld) {
  const auto report = explore("rollback");
  ASSERT_TRUE(report);
  EXPECT_GT(report->lossy_states, 0U) << "no state lost a write: the reordering was not explored";
  EXPECT_EQ(report->broken_states(), 0U) << report->text();
}

// The controls: the same update with flushes left out. If the explorer finds
// nothing here, it proves nothing above. Each finds the break its flush is for.
TEST_F(PowerCut, UnflushedUpdateLeavesBrokenBinariesThatTheExplorerFinds) {
  const auto report = explore("unflushed", true);
  ASSERT_TRUE(report);
  std::cout << "[ CONTROL  ] unflushed: " << broken_binaries(*report) << " states with a binary not whole or gone\n";
  EXPECT_GT(broken_binaries(*report), 0U) << "no state with a binary missing or not whole:\n" << report->text();
}

// Without it a replaced binary may also be found holding other data: with
// data=writeback ext4 hands a file's freed blocks out again at once, and the
// next target's reserved room may take the old build's blocks while the
// rename that freed them is not yet on the disk.
TEST_F(PowerCut, WithoutTheBinDirFlushAReportedUpdateIsUndone) {
  expect_control_finds("no-dir-flush", "old again (what the tool replaced stays new)", "a replaced binary old again",
                       "");
}

TEST_F(PowerCut, WithoutTheStagedFilesFlushABinaryIsNotWhole) {
  const auto report = explore("no-staged-flush", true);
  ASSERT_TRUE(report);
  std::cout << "[ CONTROL  ] no-staged-flush: " << broken_binaries(*report) << " states with a binary not whole\n";
  EXPECT_GT(broken_binaries(*report), 0U) << report->text();
}

// A job that never records its trial: a cut during the settling keeps the
// untried build for good.
TEST_F(PowerCut, WithoutItsTrialRecordACutDuringTheSettlingKeepsTheUntriedBuild) {
  expect_control_finds("no-trial-record", "keelhub is new again (keelhub is old until its trial has ended)",
                       "the untried keelhub kept", "the staged file is still flushed");
}

TEST_F(PowerCut, WithoutTheJobsFlushAfterItsRenameKeelhubIsOldAgain) {
  expect_control_finds("no-job-rename-flush", "keelhub is old again (keelhub stays new once started)",
                       "keelhub old again once started", "the staged file is still flushed");
}

TEST_F(PowerCut, WithoutTheJobsFlushAfterThePutBackTheBadBuildComesBack) {
  expect_control_finds("no-put-back-flush", "keelhub is new again (keelhub is old once put back)",
                       "the new keelhub back once put back", "the staged file is still flushed");
}

}  // namespace
}  // namespace lumbra
