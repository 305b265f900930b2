// keelhub's self-update job under a real systemd, with keelhub's unit in the
// shapes devices give it (Type=simple, exec and notify; Restart=no,
// on-failure and always with systemd's default start limit; a watchdog, a
// fractional one too; no start timeout; RemainAfterExit=yes; a unit that
// requires it; a socket that activates it; masked while the job waits;
// reloaded while it settles) and new builds that do not stay up in each way
// a build can fail: exits at once, crashes seconds after its start, is
// killed by its watchdog, never says it is ready, or is an ELF for another
// architecture.
// Whatever the pair, once the job has ended keelhub runs a build that stays
// up, that build is the installed one, nothing staged or kept is left, the
// bin dir is unlocked, and the job's unit says whether it rolled back.
//
// The container's systemctl takes only the options systemd 239 knew (see
// systemctl-239), as on the oldest devices.
//
// One container is booted for the whole suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/servers.hpp"
#include "harness/systemd/systemd_container.hpp"
#include "harness/systemd/test_device.hpp"
#include "harness/text_helpers.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::Build;
using testing::DeviceSetup;
using testing::TestDevice;
using testing::UnitState;
using testing::UpdaterRun;

// Longer than any of these jobs takes: the test build's settling time is
// 8 s, a unit wait 24 s; the watchdog unit settles 12 s.
constexpr int kJobSeconds = 90;
// A job whose new build stays up: its 2 s wait, the stop and start, and 12 s
// of settling at most.
constexpr int kGoodJobSeconds = 35;
// How long keelhub must go on running its build once the job has ended: past
// the crashing build's first crash.
constexpr auto kStaysUp = std::chrono::seconds(3);

// A new keelhub: one of the device program's builds, or the new build made
// an ELF for another architecture (the tool checks only the ELF magic).
struct NewKeelhub {
  Build build = Build::new_build;
  bool foreign = false;
};

std::string foreign_elf(const fs::path& program) {
  std::string elf = testing::read_file(program);
  // e_machine, little-endian: AArch64 (183) unless this host is AArch64, then x86-64 (62).
  const bool host_is_aarch64 = static_cast<unsigned char>(elf.at(18)) == 183;
  elf[18] = static_cast<char>(host_is_aarch64 ? 62 : 183);
  elf[19] = 0;
  return elf;
}

std::vector<std::string> sorted_binaries() {
  std::vector<std::string> names = testing::kBinaries;
  std::sort(names.begin(), names.end());
  return names;
}

// The container, the device in it and the firmware server, set up once for
// every test here (the matrix is a suite of its own).
struct Lab {
  std::unique_ptr<testing::SystemdContainer> container;
  std::unique_ptr<TestDevice> device;
  std::unique_ptr<testing::TempDir> firmware_dir;
  std::unique_ptr<testing::HttpsTestServer> server;
  std::string unavailable;
  int firmware_sets = 0;
};

class LabEnvironment : public ::testing::Environment {
 public:
  explicit LabEnvironment(Lab& lab) : lab_(lab) {}

  void SetUp() override {
    if (const auto reason = testing::SystemdContainer::unmet_needs()) {
      lab_.unavailable = *reason;
      return;
    }
    try {
      lab_.container = std::make_unique<testing::SystemdContainer>();
      // Found before /usr/bin on every service's PATH, the job's included.
      const fs::path systemctl = lab_.container->host_path("/usr/local/bin/systemctl");
      fs::create_directories(systemctl.parent_path());
      fs::copy_file(LUMBRA_SYSTEMCTL_239, systemctl, fs::copy_options::overwrite_existing);
      fs::permissions(systemctl, static_cast<fs::perms>(0755));
      lab_.device = std::make_unique<TestDevice>(*lab_.container);
      lab_.firmware_dir = std::make_unique<testing::TempDir>();
      lab_.server = std::make_unique<testing::HttpsTestServer>(lab_.firmware_dir->path());
    } catch (const std::exception& error) {
      lab_.unavailable = error.what();
      TearDown();
    }
  }

  void TearDown() override {
    lab_.server.reset();
    lab_.firmware_dir.reset();
    lab_.device.reset();
    lab_.container.reset();
  }

 private:
  Lab& lab_;
};

Lab& lab() {
  static Lab the_lab;
  return the_lab;
}

[[maybe_unused]] const ::testing::Environment* const kLabEnvironment =
    ::testing::AddGlobalTestEnvironment(new LabEnvironment(lab()));

class KeelhubJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lab().device) return;
    LUMBRA_REQUIRE("no systemd container can boot here, so keelhub's job was not tried: " + lab().unavailable);
  }

  // A base URL that serves `keelhub` as keelhub's new build (and the new
  // build of mosaic-host).
  static std::string firmware(const NewKeelhub& keelhub) {
    const fs::path set = lab().firmware_dir->path() / ("set-" + std::to_string(++lab().firmware_sets));
    fs::create_directories(set);
    const fs::path program = testing::build_path(keelhub.build);
    const std::string body = keelhub.foreign ? foreign_elf(program) : testing::read_file(program);
    testing::write_file(set / "keelhub-latest.firmware", body);
    fs::copy_file(testing::build_path(Build::new_build), set / "mosaic-host-latest.firmware");
    return lab().server->url("files/" + set.filename().string() + "/");
  }

  // Has keelhub update itself to `keelhub` and returns its job's unit.
  static std::string update_keelhub(const NewKeelhub& keelhub) {
    const UpdaterRun run = device_->run_updater({"--base-url", firmware(keelhub), "--binary", "keelhub"});
    EXPECT_EQ(run.end, "exit 0") << run.error_report;
    const auto jobs = device_->job_units();
    EXPECT_EQ(jobs.size(), 1U) << "one job for keelhub";
    return jobs.empty() ? "" : jobs.back();
  }

  // The job's unit once it has ended; fails the test if it runs longer than
  // any job should.
  static UnitState ended_job(const std::string& job) {
    EXPECT_TRUE(device_->wait_until_finished(job, kJobSeconds))
        << "keelhub's job is still running after " << kJobSeconds << " s; keelhub is "
        << device_->unit("keelhub.service").active_state << " " << device_->unit("keelhub.service").sub_state;
    return device_->unit(job);
  }

  // When `job` ended, keelhub ran `build`, installed, and it goes on running
  // it on the same process; nothing staged or kept is left and the bin dir
  // is unlocked.
  static void expect_keelhub_stays_on(Build build, const UnitState& job) {
    const std::string expected = testing::build_name(build);
    // A build says which it is a moment after systemd counts it started.
    EXPECT_TRUE(device_->wait_until_running("keelhub.service", build, 5))
        << "keelhub is " << device_->unit("keelhub.service").active_state << " on "
        << device_->unit("keelhub.service").status_text << ", not on build " << expected;
    const UnitState running = device_->unit("keelhub.service");
    EXPECT_LT(running.exec_main_start, job.exec_main_exit)
        << "keelhub ran another build when the job ended, and was only later restarted on build " << expected;
    std::this_thread::sleep_for(kStaysUp);
    const UnitState later = device_->unit("keelhub.service");
    EXPECT_EQ(later.active_state, "active");
    EXPECT_EQ(later.main_pid, running.main_pid) << "keelhub did not stay up";
    EXPECT_EQ(later.status_text, "build " + expected);
    EXPECT_EQ(device_->installed_build("keelhub"), expected);
    EXPECT_EQ(testing::mode_of(device_->host_bin_dir() / "keelhub"), 0755);
    EXPECT_EQ(device_->bin_dir_entries(), sorted_binaries()) << "a staged or kept file was left behind";
    EXPECT_EQ(container_->run({"flock", "-n", device_->bin_dir().string(), "true"}).exit_code, 0)
        << "the bin dir is still locked";
  }

  static inline testing::SystemdContainer* container_ = nullptr;
  static inline TestDevice* device_ = nullptr;

 public:
  static void SetUpTestSuite() {
    container_ = lab().container.get();
    device_ = lab().device.get();
  }
};

// What happens to keelhub's unit besides the job.
enum class Disturbance {
  none,
  // Masked once the run has queued the job.
  masked_after_the_run,
  // Its socket made readable before the run, and never read: systemd
  // starts keelhub again whenever it is stopped.
  socket_woken,
  // Reloaded (`systemctl reload`) once the new build runs.
  reloaded_while_settling,
};

// A unit on the device that requires keelhub.
const std::map<std::string, std::string> kDependentUnit = {
    {"keelhub-dependent.service",
     "[Unit]\nDescription=Lumbra test device: a unit that requires keelhub\nRequires=keelhub.service\n"
     "After=keelhub.service\n\n[Service]\nType=simple\nNotifyAccess=main\n"
     "ExecStart=/srv/lumbra-device/current/path-planner\n"}};
// The socket that activates keelhub: a FIFO, which stays readable until
// someone reads it, and keelhub never does.
const std::string kSocketFifo = "/run/lumbra-keelhub.fifo";
const std::map<std::string, std::string> kSocketUnit = {
    {"keelhub.socket",
     "[Unit]\nDescription=Lumbra test device: keelhub's socket\n\n[Socket]\nListenFIFO=" + kSocketFifo + "\n"}};

// One pair of keelhub's unit and new build, and how the job must end.
struct Pair {
  const char* name;
  std::string type;           // keelhub's Type=
  std::string service_lines;  // the rest of its [Service] section
  NewKeelhub keelhub;
  bool rolled_back;
  bool keelhub_wanted = true;  // by the device's target, as an enabled unit is
  std::map<std::string, std::string> extra_units{};
  Disturbance disturbance = Disturbance::none;
};

void PrintTo(const Pair& pair, std::ostream* out) { *out << pair.name; }

class KeelhubJobMatrix : public KeelhubJob, public ::testing::WithParamInterface<Pair> {};

TEST_P(KeelhubJobMatrix, EndsWithKeelhubUpOnTheBuildThatStaysInstalled) {
  const Pair& pair = GetParam();
  DeviceSetup setup;
  setup.keelhub_type = pair.type;
  setup.keelhub_service_lines = pair.service_lines;
  setup.keelhub_wanted = pair.keelhub_wanted;
  setup.extra_units = pair.extra_units;
  device_->reset(setup);
  if (pair.disturbance == Disturbance::socket_woken) {
    ASSERT_EQ(container_->run({"/bin/sh", "-c", "echo wake >" + kSocketFifo}).exit_code, 0);
  }

  const std::string job_unit = update_keelhub(pair.keelhub);
  ASSERT_FALSE(job_unit.empty());
  if (pair.disturbance == Disturbance::masked_after_the_run) {
    // As `systemctl mask` would, but over the unit file in /etc, which it
    // refuses to replace.
    const auto masked = container_->run({"/bin/sh", "-c",
                                         "ln -sfn /dev/null /etc/systemd/system/keelhub.service && "
                                         "systemctl daemon-reload"});
    ASSERT_EQ(masked.exit_code, 0) << masked.err;
  }
  if (pair.disturbance == Disturbance::reloaded_while_settling) {
    ASSERT_TRUE(device_->wait_until_running("keelhub.service", pair.keelhub.build, kJobSeconds));
    ASSERT_EQ(device_->systemctl({"reload", "--no-block", "keelhub.service"}).exit_code, 0);
  }
  const UnitState job = ended_job(job_unit);
  EXPECT_EQ(job.result, pair.rolled_back ? "exit-code" : "success") << "the job's unit must say if it rolled back";
  // systemd keeps the job's unit in a file and reads it back, saying
  // "/run/systemd/transient/UNIT:LINE: ..." of a line it cannot take: a
  // description spanning the script's lines made each of them a line there.
  EXPECT_EQ(testing::lines_of(container_->run({"systemctl", "show", "-p", "Description", "--value", job_unit}).out),
            std::vector<std::string>{"keelhub self-update"});
  const auto journal = container_->run({"journalctl", "-u", job_unit, "-o", "cat", "--no-pager"});
  EXPECT_EQ(journal.out.find("/" + job_unit + ":"), std::string::npos) << "systemd could not read the job's unit:\n"
                                                                       << journal.out;
  EXPECT_EQ(job.exec_main_status, pair.rolled_back ? 1 : 0);
  if (!pair.rolled_back) {
    // The settling time, or the watchdog's 10 s and two more, not ten times
    // that: keelhub's unit reports its watchdog only while it runs.
    EXPECT_LT(job.exec_main_exit - job.exec_main_start, kGoodJobSeconds * 1000000LL)
        << "a good build settled far longer than its settling time and watchdog ask";
  }
  expect_keelhub_stays_on(pair.rolled_back ? Build::old_build : pair.keelhub.build, job);
  // A unit that requires keelhub comes back with it.
  for (const auto& [unit, text] : pair.extra_units) {
    if (unit.ends_with(".service")) {
      EXPECT_EQ(device_->unit(unit).active_state, "active") << unit;
    }
  }
}

// The pairs that differ: each unit shape with a good build, and each failing
// build where it fails differently.
const Pair kPairs[] = {
    {"GoodBuildNotifyAlways", "notify", "Restart=always\n", {Build::new_build}, false},
    {"GoodBuildSimpleOnFailure", "simple", "Restart=on-failure\n", {Build::new_build}, false},
    {"GoodBuildExecNoRestartWithWatchdog", "exec", "WatchdogSec=10\n", {Build::new_build}, false},
    // Unloaded by systemd while stopped, it reports no watchdog as
    // "infinity": the job must not settle ten times its settling time.
    {"GoodBuildSimpleAlwaysWantedByNothing", "simple", "Restart=always\n", {Build::new_build}, false, false},
    // Restarted five times in under a second: systemd's start limit.
    {"ExitsAtOnceNotifyAlways", "notify", "Restart=always\n", {Build::broken_build}, true},
    {"ExitsAtOnceExecNoRestart", "exec", "Restart=no\n", {Build::broken_build}, true},
    {"OtherArchitectureSimpleAlways", "simple", "Restart=always\n", {Build::new_build, true}, true},
    {"OtherArchitectureExecOnFailure", "exec", "Restart=on-failure\n", {Build::new_build, true}, true},
    // Restarted by systemd after 2 s: the job must restart keelhub, not
    // merely start it, to leave the new build.
    {"CrashesAfter2sExecOnFailure",
     "exec",
     "Restart=on-failure\nEnvironment=LUMBRA_DEVICE_CRASH_SECONDS=2\n",
     {Build::crashing_build},
     true},
    // Later than the 5 s the job once waited.
    {"CrashesAfter6sSimpleNoRestart",
     "simple",
     "Environment=LUMBRA_DEVICE_CRASH_SECONDS=6\n",
     {Build::crashing_build},
     true},
    // Killed by a watchdog longer than the settling time.
    {"KilledByWatchdogNotifyOnFailure",
     "notify",
     "Restart=on-failure\nWatchdogSec=10\n",
     {Build::crashing_build},
     true},
    // Would hold `systemctl start` forever.
    {"NeverReadyNotifyNoStartTimeout", "notify", "TimeoutStartSec=infinity\n", {Build::unready_build}, true},
    // Killed by a watchdog of 10.5 s, longer than the settling time: read as
    // "10.500000s", a fraction once counted as no watchdog at all.
    {"KilledByFractionalWatchdogNotifyOnFailure",
     "notify",
     "Restart=on-failure\nWatchdogSec=10.5\n",
     {Build::crashing_build},
     true},
    // Stopping keelhub stops what requires it; a restart brings it back.
    {"GoodBuildWithARequiresDependent",
     "notify",
     "Restart=on-failure\n",
     {Build::new_build},
     false,
     true,
     kDependentUnit},
    // Masked while the job waits: systemd could not start it again.
    {"MaskedWhileTheJobWaits",
     "notify",
     "Restart=on-failure\n",
     {Build::new_build},
     true,
     true,
     {},
     Disturbance::masked_after_the_run},
    // Started again by its socket whenever it is stopped.
    {"GoodBuildSocketActivated",
     "notify",
     "Restart=on-failure\n",
     {Build::new_build},
     false,
     true,
     kSocketUnit,
     Disturbance::socket_woken},
    // A reload keeps the same process: still up.
    {"GoodBuildReloadedWhileSettling",
     "notify",
     "Restart=on-failure\nExecReload=/bin/sleep 4\n",
     {Build::new_build},
     false,
     true,
     {},
     Disturbance::reloaded_while_settling},
    // A build that exits at once leaves a unit with RemainAfterExit=yes
    // active, but with no process: not up.
    {"ExitsAtOnceSimpleRemainAfterExit",
     "simple",
     "RemainAfterExit=yes\nSuccessExitStatus=1\n",
     {Build::broken_build},
     true},
};

INSTANTIATE_TEST_SUITE_P(Pairs, KeelhubJobMatrix, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& pair) { return std::string(pair.param.name); });

// The roll-back never stops half-way and never loses the old build: the
// bin dir goes read-only once the new build (one that exits at once) is in
// place and keelhub's old build is still stopping, so that the put-back's
// rename cannot be done. The job says so in its journal, restarts keelhub
// all the same, and ends with 2: the new build is still installed, and the
// old one is still there under its second name.
TEST_F(KeelhubJob, RollBackThatCannotPutBackKeepsTheOldBuildAndStillRestartsKeelhub) {
  DeviceSetup setup;
  setup.keelhub_service_lines = "Restart=always\n";
  setup.stop_seconds = {{"keelhub.service", 3}};
  device_->reset(setup);
  const std::string bin_dir = device_->bin_dir().string();

  const std::string job_unit = update_keelhub({Build::broken_build});
  ASSERT_FALSE(job_unit.empty());
  // The new build is renamed into place before keelhub is restarted, and
  // keelhub's old build takes 3 s to stop.
  std::string kept;
  bool renamed = false;
  for (int i = 0; i < 1000 && !renamed; ++i) {
    bool staged = false;
    for (const auto& name : device_->bin_dir_entries()) {
      staged = staged || name.starts_with("keelhub.tmp.");
      if (name.starts_with("keelhub.kept.")) kept = name;
    }
    renamed = !kept.empty() && !staged;
    if (!renamed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(renamed) << "the job did not rename the new build into place";
  const auto read_only = container_->run(
      {"/bin/sh", "-c", "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"", "sh", bin_dir});
  ASSERT_EQ(read_only.exit_code, 0) << read_only.err;

  const UnitState job = ended_job(job_unit);
  (void)container_->run({"umount", bin_dir});
  EXPECT_EQ(job.result, "exit-code");
  EXPECT_EQ(job.exec_main_status, 2) << "the new build is still installed";
  const auto journal = container_->run({"journalctl", "-u", job_unit, "-o", "cat", "--no-pager"});
  EXPECT_NE(journal.out.find("cannot put "), std::string::npos) << journal.out;
  EXPECT_NE(journal.out.find("keelhub is "), std::string::npos) << "keelhub was not restarted:\n" << journal.out;
  EXPECT_EQ(device_->installed_build("keelhub"), "broken");
  ASSERT_TRUE(fs::exists(device_->host_bin_dir() / kept)) << "the old build was lost";
  EXPECT_EQ(testing::run_process((device_->host_bin_dir() / kept).string(), {"--build"}).out, "old\n");
}

// While the job holds the bin dir, keelhub on its new build is already up: a
// run it starts then fails at once as busy, and the job goes on.
TEST_F(KeelhubJob, ARunWhileTheJobHoldsTheBinDirIsBusy) {
  DeviceSetup setup;
  setup.keelhub_service_lines = "Restart=on-failure\n";
  device_->reset(setup);
  const std::string base_url = firmware({Build::new_build});

  const UpdaterRun own = device_->run_updater({"--base-url", base_url, "--binary", "keelhub"});
  ASSERT_EQ(own.end, "exit 0") << own.error_report;
  ASSERT_TRUE(device_->wait_until_running("keelhub.service", Build::new_build, 20));
  const UpdaterRun next = device_->run_updater({"--base-url", base_url, "--binary", "mosaic-host"});
  EXPECT_EQ(next.end, "exit 1");
  EXPECT_EQ(next.error_report,
            "bin dir " + device_->bin_dir().string() + " is busy: another lumbra-edge-updater run is updating it\n");
  const auto jobs = device_->job_units();
  ASSERT_EQ(jobs.size(), 1U);
  const UnitState job = ended_job(jobs.front());
  EXPECT_LT(next.ended, job.exec_main_exit) << "the run did not start while the job held the bin dir";
  EXPECT_EQ(job.result, "success");
  EXPECT_EQ(device_->installed_build("mosaic-host"), "old");
  expect_keelhub_stays_on(Build::new_build, job);
}

// Two jobs that wait for the bin dir may take it in either order. Here the
// first is held (SIGSTOP) until the second has installed its newer build:
// the first must not then install its older one.
TEST_F(KeelhubJob, AnOlderJobServedLastDoesNotDowngradeKeelhub) {
  DeviceSetup setup;
  setup.keelhub_service_lines = "Restart=on-failure\n";
  device_->reset(setup);

  const std::string first = update_keelhub({Build::new_build});
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(device_->systemctl({"kill", "--signal=SIGSTOP", first}).exit_code, 0);
  const UpdaterRun run = device_->run_updater({"--base-url", firmware({Build::newer_build}), "--binary", "keelhub"});
  ASSERT_EQ(run.end, "exit 0") << run.error_report;
  auto jobs = device_->job_units();
  jobs.erase(std::remove(jobs.begin(), jobs.end(), first), jobs.end());
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(ended_job(jobs.front()).result, "success");
  ASSERT_TRUE(device_->wait_until_running("keelhub.service", Build::newer_build, 5));

  ASSERT_EQ(device_->systemctl({"kill", "--signal=SIGCONT", first}).exit_code, 0);
  const UnitState older = ended_job(first);
  EXPECT_EQ(older.result, "success") << "a job with nothing to install has not failed";
  expect_keelhub_stays_on(Build::newer_build, older);
}

}  // namespace
}  // namespace lumbra
