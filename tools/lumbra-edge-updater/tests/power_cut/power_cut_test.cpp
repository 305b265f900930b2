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
//   unflushed  the same, with the tool's and the job's flushes made nothing
//              (libeatmydata): the explorer must find the broken states
//   ordered-unflushed  (the long sweep only) no flushes on default ext4
//
// Settings from the environment, for the long sweep (scripts/power-cut-sweep.sh):
//   LUMBRA_POWER_CUT_SCALE                 binaries' sizes times this (1)
//   LUMBRA_POWER_CUT_EVERY_SUBSET_UP_TO    see ExplorationBounds (5)
//   LUMBRA_POWER_CUT_SINGLE_LOSSES_UP_TO   (64)
//   LUMBRA_POWER_CUT_TORN_WRITES           1: also torn writes (0)
//   LUMBRA_POWER_CUT_REPORT_DIR            where each scenario's report, write log and base image are kept
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/self_update.hpp"
#include "power_cut/disk_image.hpp"
#include "power_cut/explorer.hpp"
#include "power_cut/power_cut_lab.hpp"
#include "support/process.hpp"
#include "support/requirement.hpp"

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
  bounds.every_subset_up_to = std::stoul(setting("LUMBRA_POWER_CUT_EVERY_SUBSET_UP_TO", "5"));
  bounds.single_losses_up_to = std::stoul(setting("LUMBRA_POWER_CUT_SINGLE_LOSSES_UP_TO", "64"));
  bounds.torn_writes = setting("LUMBRA_POWER_CUT_TORN_WRITES", "0") == "1";
  return bounds;
}

const char* const kNoDataOrdering = "data=writeback,noauto_da_alloc,commit=1";

std::vector<PowerCutScenario> scenarios_to_record() {
  std::vector<PowerCutScenario> scenarios = {
      {"ordered", "rw", true},
      {"writeback", kNoDataOrdering, true},
      {"unflushed", kNoDataOrdering, false},
  };
  if (GTEST_FLAG_GET(also_run_disabled_tests)) scenarios.push_back({"ordered-unflushed", "rw", false});
  return scenarios;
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
    recorded_->recordings = recorded_->lab->record(scenarios_to_record(), recorded_->run);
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
  static std::optional<ExplorationReport> explore(const std::string& name) {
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
    setup.bounds = bounds_from_environment();
    setup.follow_up = {testing::tool_under_test_path(), lab.server().url("files/fw/"), self_update_job_lifetime()};
    // The guest's marks (power_cut_guest.sh): once the tool has ended, and
    // once keelhub's job has renamed, flushed and started it.
    testing::DurabilityRule after_tool{{"job", "keelhub-started", "unmount", "end"}, {}};
    for (const auto& target : lab.builds()) {
      if (target.name != "keelhub") after_tool.new_targets.push_back(target.name);
    }
    setup.durable = {after_tool, {{"keelhub-started", "unmount", "end"}, {"keelhub"}}};
    const ExplorationReport report = testing::explore_power_cuts(log, lab.base_image(), lab.builds(), setup);
    std::cout << "[ REPORT   ] " << name << " (mount -o " << recording.scenario.mount_options
              << (recording.scenario.flushes ? "" : ", no flushes") << "):\n"
              << report.text();
    keep(recording, report);
    ::testing::Test::RecordProperty("states", std::to_string(report.states));
    ::testing::Test::RecordProperty("broken_states", std::to_string(report.broken_states()));
    return report;
  }

  static void expect_whole_update(const Recording& recording) {
    const auto result = [&](const std::string& file) { return testing::read_file(recording.results / file); };
    ASSERT_EQ(result("tool-status"), "0\n") << result("tool-stderr");
    EXPECT_EQ(result("job-status"), "0\n") << result("job-output");
    EXPECT_EQ(result("systemd-run-call").substr(0, 44), "--no-block\n--remain-after-exit\n/bin/bash\n-c\n");
    // The last state of all: the guest's own end, every binary new.
    const testing::ScratchDisk scratch;
    const testing::LoopMount mount(recording.disk, scratch.mount_point(), true);
    ASSERT_FALSE(mount.error()) << *mount.error();
    const auto bin_dir = testing::read_bin_dir(scratch.mount_point() / "bin", recorded_->lab->builds());
    EXPECT_EQ(bin_dir.summary(recorded_->lab->builds()),
              "keelhub new, lumbra-finder new, lumbra-waygate-daemon new, mosaic-host new, mosaic-warmer new, "
              "path-planner new");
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

  static bool any_binary_broken(const ExplorationReport& report) {
    for (const auto& broken : report.broken) {
      for (const auto& problem : broken.problems) {
        if (problem.starts_with("not a whole build") || problem.ends_with(" is missing")) return true;
      }
    }
    return false;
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

// The same update with every flush of the tool and the job made nothing: if
// the explorer finds nothing here, it proves nothing in the tests above.
TEST_F(PowerCut, UnflushedUpdateLeavesBrokenBinariesThatTheExplorerFinds) {
  const auto report = explore("unflushed");
  ASSERT_TRUE(report);
  EXPECT_GT(report->broken_states(), 0U) << report->text();
  EXPECT_TRUE(any_binary_broken(*report)) << "no state with a binary missing or not whole:\n" << report->text();
}

// Measured by the long sweep: on ext4's defaults, how much of the tool's
// flushing data=ordered and auto_da_alloc do for it.
TEST_F(PowerCut, DISABLED_UnflushedUpdateOnDefaultExt4) {
  const auto report = explore("ordered-unflushed");
  ASSERT_TRUE(report);
  EXPECT_GT(report->states, 0U);
}

}  // namespace
}  // namespace lumbra
