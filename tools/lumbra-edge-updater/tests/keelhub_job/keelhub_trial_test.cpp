// keelhub's trial record and its boot-time recovery, on real files: the
// record that keelhub's job writes just before its rename (its begin_trial
// and end_trial, cut out of the job as the tool builds it in), and the
// recovery program that lumbra-edge-updater-trial.service runs at boot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/process.hpp"
#include "harness/sandbox.hpp"
#include "install/self_update.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kOld =
    "\x7f"
    "ELF old build";
constexpr const char* kNew =
    "\x7f"
    "ELF new build";
const fs::path kRecovery = LUMBRA_TRIAL_RECOVERY_SCRIPT;

class KeelhubTrial : public ::testing::Test, public testing::Sandbox {
 public:
  KeelhubTrial() { use_bin_dir(root() / "bin"); }

  [[nodiscard]] fs::path trial_dir() const { return root() / "trials"; }
  [[nodiscard]] fs::path installed() const { return bin_dir() / "keelhub"; }
  [[nodiscard]] fs::path staged() const { return bin_dir() / "keelhub.tmp.1765791234567"; }
  [[nodiscard]] fs::path kept() const { return bin_dir() / "keelhub.kept.1765791234567"; }

  // Runs `command` in keelhub's job as the tool builds it in, with the job's
  // own arguments for this bin dir and the test's trial dir, in place of
  // its main.
  testing::ProcessResult in_job(const std::string& command) {
    std::string script(self_update_script());
    const std::string main_call = "\nmain\n";
    EXPECT_TRUE(script.ends_with(main_call));
    script.replace(script.size() - main_call.size() + 1, main_call.size() - 1, command + "\n");
    auto arguments = self_update_arguments({staged(), installed(), kept(), bin_dir()});
    arguments.back() = trial_dir();
    arguments.insert(arguments.begin(), {"-c", script});
    return testing::run_process("/bin/bash", arguments);
  }

  // The recovery, as the boot unit runs it.
  testing::ProcessResult recover() { return testing::run_process("/bin/bash", {kRecovery, trial_dir()}); }

  // The disk as a cut after the job's rename leaves it: the new build
  // installed, the old one under its kept name, the trial recorded.
  void cut_during_the_settling() {
    fs::create_directories(bin_dir());
    testing::write_file(kept(), kOld, 0755);
    testing::write_file(installed(), kNew, 0755);
    const auto begun = in_job("begin_trial");
    ASSERT_EQ(begun.exit_code, 0) << begun.err;
  }
};

// Paths are UTF-8 and may hold anything but NUL: the record keeps each
// exactly, and the recovery puts the kept build back under that very name.
TEST_F(KeelhubTrial, RecordNamesAwkwardPathsExactlyAndTheRecoveryPutsTheOldBuildBackThere) {
  const std::string names[] = {
      "bin",       "with spaces  and\ttab",       "it's \"quoted\" \\ back",
      "new\nline", "ünïcødé $HOME ${X} $$ %s %%", "ends with a line feed\n",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    use_bin_dir(root() / name / "bin");
    cut_during_the_settling();

    ASSERT_EQ(testing::entries_of(trial_dir()).size(), 1U) << "one record, no temporary left";
    const fs::path record = trial_dir() / testing::entries_of(trial_dir()).front();
    EXPECT_EQ(testing::read_file(record), "lumbra-edge-updater keelhub trial 1\0"s + installed().string() + '\0' +
                                              kept().string() + '\0' + bin_dir().string() + '\0');

    const auto recovery = recover();
    EXPECT_EQ(recovery.exit_code, 0) << recovery.err;
    EXPECT_EQ(testing::read_file(installed()), kOld);
    EXPECT_EQ(testing::entries_of(bin_dir()), std::vector<std::string>{"keelhub"});
    EXPECT_TRUE(testing::entries_of(trial_dir()).empty()) << "the record is cleared";
  }
}

// Once the trial has ended, nothing is left for the next boot to undo, and
// a recovery then leaves the new build alone.
TEST_F(KeelhubTrial, AnEndedTrialLeavesNoRecord) {
  cut_during_the_settling();
  const auto ended = in_job("end_trial");
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_TRUE(testing::entries_of(trial_dir()).empty());

  EXPECT_EQ(recover().exit_code, 0);
  EXPECT_EQ(testing::read_file(installed()), kNew);
  // And ending it again (a rollback after an end) is no fault.
  EXPECT_EQ(in_job("end_trial").exit_code, 0);
}

// What the boot's recovery does with each disk a cut can leave, or that
// differs from the one the record names.
TEST_F(KeelhubTrial, RecoveryPutsBackOnlyWhatAnUnfinishedTrialLeft) {
  struct Case {
    const char* what;
    std::function<void(KeelhubTrial&)> change;  // after a cut during the settling
    int status;
    const char* installed_build;
    std::vector<std::string> bin_dir_left;
    bool record_stays;
  };
  const Case cases[] = {
      {"the new build on trial", [](KeelhubTrial&) {}, 0, kOld, {"keelhub"}, false},
      {"cut before the rename: the kept name is a second name of the installed build",
       [](KeelhubTrial& t) {
         fs::remove(t.installed());
         fs::create_hard_link(t.kept(), t.installed());
         testing::write_file(t.staged(), kNew, 0755);
       },
       0,
       kOld,
       {"keelhub", "keelhub.tmp.1765791234567"},
       false},
      {"the put-back had already happened: no kept build",
       [](KeelhubTrial& t) { fs::rename(t.kept(), t.installed()); },
       0,
       kOld,
       {"keelhub"},
       false},
      {"the bin dir is gone", [](KeelhubTrial& t) { fs::remove_all(t.bin_dir()); }, 1, nullptr, {}, true},
      {"a temporary record only: cut while it was written",
       [](KeelhubTrial& t) {
         const fs::path record = t.trial_dir() / testing::entries_of(t.trial_dir()).front();
         fs::rename(record, record.string() + ".tmp");
       },
       0,
       kNew,
       {"keelhub", "keelhub.kept.1765791234567"},
       false},
      {"a record that is not whole",
       [](KeelhubTrial& t) {
         const fs::path record = t.trial_dir() / testing::entries_of(t.trial_dir()).front();
         fs::resize_file(record, fs::file_size(record) - 1);
       },
       1,
       kNew,
       {"keelhub", "keelhub.kept.1765791234567"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bin_dir());
    fs::remove_all(trial_dir());
    cut_during_the_settling();
    c.change(*this);

    const auto recovery = recover();
    EXPECT_EQ(recovery.exit_code, c.status) << recovery.err;
    if (c.installed_build != nullptr) {
      EXPECT_EQ(testing::read_file(installed()), c.installed_build);
      EXPECT_EQ(testing::entries_of(bin_dir()), c.bin_dir_left);
    } else {
      EXPECT_FALSE(fs::exists(bin_dir())) << "nothing is made where the bin dir was";
    }
    EXPECT_EQ(!testing::entries_of(trial_dir()).empty(), c.record_stays);
  }
}

// A run or a job holds the bin dir: the trial is live (the unit was started
// by hand), and nothing of it is touched.
TEST_F(KeelhubTrial, RecoveryLeavesATrialAloneWhileItsBinDirIsLocked) {
  cut_during_the_settling();
  testing::BackgroundProcess job("flock", {bin_dir().string(), "sleep", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto recovery = recover();
  EXPECT_EQ(recovery.exit_code, 1);
  EXPECT_NE(recovery.err.find("is locked"), std::string::npos) << recovery.err;
  EXPECT_EQ(testing::read_file(installed()), kNew);
  EXPECT_EQ(testing::entries_of(trial_dir()).size(), 1U);
}

}  // namespace
}  // namespace lumbra
