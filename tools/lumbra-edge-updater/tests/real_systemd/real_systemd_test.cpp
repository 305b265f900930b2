// The updater on a device run by a real systemd: keelhub's unit starts it as
// its child with JSON Lines progress, it fetches the new builds from a real
// HTTPS server on the host's loopback, stops and starts the real units, and
// hands keelhub itself to a real transient systemd job.
//
// One container is booted for the whole suite; each scenario starts from a
// device with the old build of every binary installed and running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/servers.hpp"
#include "harness/systemd/systemd_container.hpp"
#include "harness/systemd/test_device.hpp"
#include "harness/text_helpers.hpp"
#include "stage/background_writer.hpp"
#include "stage/staged_path.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::Build;
using testing::DeviceSetup;
using testing::ProgressLine;
using testing::TestDevice;
using testing::UnitState;
using testing::UpdaterRun;

// How long the test build of the tool lets a unit take to stop or start.
constexpr long long kUnitWaitMicroseconds = LUMBRA_TEST_UNIT_WAIT_SECONDS * 1'000'000LL;

// A file made immutable (chattr +i) on the device's ext4 disk for the life
// of the object: not even root can rename another file over it.
class ImmutableFile {
 public:
  explicit ImmutableFile(fs::path path) : path_(std::move(path)) {
    const auto made = testing::run_process("chattr", {"+i", path_.string()});
    if (made.exit_code != 0) throw std::runtime_error("chattr +i " + path_.string() + ": " + made.err);
  }
  ~ImmutableFile() { (void)testing::run_process("chattr", {"-i", path_.string()}); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

 private:
  fs::path path_;
};

// The progress line of `phase` for `binary`; null when there is none.
const ProgressLine* line_of(const UpdaterRun& run, const std::string& phase, const std::string& binary) {
  for (const auto& line : run.progress) {
    const auto event = nlohmann::json::parse(line.text, nullptr, false);
    if (event.is_object() && event.value("phase", "") == phase && event.value("binary", "") == binary) return &line;
  }
  return nullptr;
}

// keelhub's record of a run joins the event log that the suite's schema
// check reads, like every other JSON Lines run of the tool.
void log_progress_events(const UpdaterRun& run) {
  const char* log = std::getenv("LUMBRA_TEST_EVENT_LOG");
  if (log == nullptr || run.progress.empty()) return;
  std::string block;
  for (const auto& line : run.progress) block += line.text + "\n";
  block += "\n";
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << log;
  EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  close(fd);
}

// A build as firmware, padded past two of the writer's buffers as a real
// binary is: the tool then stages it through its writer thread. The padding
// is not loaded, so the build runs as before.
void write_padded_firmware(Build build, const fs::path& to) {
  std::string body = testing::read_file(testing::build_path(build));
  body.resize(std::max(body.size(), 2 * BackgroundWriter::kDiskBufferSize + 4321), '\0');
  testing::write_file(to, body);
}

// What an updater's system calls under `strace -f` say about its staging.
struct StagingTrace {
  std::string text;                 // the whole trace, for messages
  std::string unnamed_file;         // the descriptor of the unnamed file opened in the bin dir
  bool direct = false;              // O_DIRECT set on it
  int writes_by_other_threads = 0;  // writes into it from a thread besides the one that opened it
  bool named = false;               // linked into the bin dir under a staged name
  bool renamed = false;             // that name renamed over the installed binary
};

// The trace's calls, each whole: strace splits a call that another thread
// interrupts into "<unfinished ...>" and "<... NAME resumed>" lines.
std::vector<std::pair<std::string, std::string>> traced_calls(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> calls;  // thread, call
  std::map<std::string, std::string> pending;
  for (const auto& line : testing::lines_of(text)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string thread = line.substr(0, space);
    std::string call = line.substr(line.find_first_not_of(' ', space));
    if (const auto resumed = call.find(" resumed>"); call.starts_with("<... ") && resumed != std::string::npos) {
      call = pending[thread] + call.substr(resumed + 9);
    }
    if (const auto unfinished = call.find(" <unfinished ...>"); unfinished != std::string::npos) {
      pending[thread] = call.substr(0, unfinished);
      continue;
    }
    calls.emplace_back(thread, call);
  }
  return calls;
}

StagingTrace read_staging_trace(const fs::path& trace, const std::string& bin_dir) {
  StagingTrace found;
  found.text = testing::read_file(trace);
  const auto calls = traced_calls(found.text);
  const auto result_of = [](const std::string& call) { return call.substr(call.rfind("= ") + 2); };
  std::string opener;
  for (const auto& [thread, call] : calls) {
    const std::string fd = found.unnamed_file;
    if (fd.empty() && call.starts_with("openat(") && call.find("\"" + bin_dir + "\"") != std::string::npos &&
        call.find("O_TMPFILE") != std::string::npos && call.find("= -1") == std::string::npos) {
      found.unnamed_file = result_of(call);
      opener = thread;
    } else if (fd.empty()) {
      continue;
    } else if (call.starts_with("fcntl(" + fd + ", F_SETFL, ") && call.find("O_DIRECT") != std::string::npos &&
               call.ends_with("= 0")) {
      found.direct = true;
    } else if ((call.starts_with("write(" + fd + ", ") || call.starts_with("pwrite64(" + fd + ", ")) &&
               thread != opener) {
      ++found.writes_by_other_threads;
    } else if (call.starts_with("linkat(" + fd + ", \"\", ") && call.find("/mosaic-host.tmp.") != std::string::npos &&
               call.ends_with("= 0")) {
      found.named = true;
    } else if (call.starts_with("rename") && call.find("/mosaic-host.tmp.") != std::string::npos &&
               call.find("/mosaic-host\"") != std::string::npos && call.ends_with("= 0")) {
      found.renamed = found.named;
    }
  }
  return found;
}

std::vector<std::string> sorted_binaries() {
  std::vector<std::string> names = testing::kBinaries;
  std::sort(names.begin(), names.end());
  return names;
}

class RealSystemd : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (const auto reason = testing::SystemdContainer::unmet_needs()) {
      unavailable_ = *reason;
      return;
    }
    try {
      container_ = std::make_unique<testing::SystemdContainer>();
      device_ = std::make_unique<TestDevice>(*container_);
      firmware_dir_ = std::make_unique<testing::TempDir>();
      server_ = std::make_unique<testing::HttpsTestServer>(firmware_dir_->path());
    } catch (const std::exception& error) {
      unavailable_ = error.what();
      TearDownTestSuite();
    }
  }

  static void TearDownTestSuite() {
    server_.reset();
    firmware_dir_.reset();
    device_.reset();
    container_.reset();
  }

 protected:
  void SetUp() override {
    if (device_) return;
    LUMBRA_REQUIRE("no systemd container can boot here, so the real-systemd scenarios did not run: " + unavailable_);
  }

  static void prepare(const DeviceSetup& setup = {}) { device_->reset(setup); }

  // A base URL that serves the new build of every binary, or the build given
  // in `builds` for the binaries it names.
  static std::string firmware(const std::map<std::string, Build>& builds = {}) {
    const std::string set = "set-" + std::to_string(++firmware_sets_);
    fs::create_directories(firmware_dir_->path() / set);
    for (const auto& binary : testing::kBinaries) {
      const auto chosen = builds.find(binary);
      const Build build = chosen == builds.end() ? Build::new_build : chosen->second;
      write_padded_firmware(build, firmware_dir_->path() / set / (binary + "-latest.firmware"));
    }
    return server_->url("files/" + set + "/");
  }

  static UpdaterRun run_updater(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    UpdaterRun run = device_->run_updater(args, env);
    log_progress_events(run);
    return run;
  }

  // Waits for keelhub's job to finish; its unit's state.
  static UnitState finished_job() {
    const auto jobs = device_->job_units();
    EXPECT_EQ(jobs.size(), 1U) << "one job for keelhub";
    if (jobs.empty()) return {};
    EXPECT_TRUE(device_->wait_until_finished(jobs.front()));
    return device_->unit(jobs.front());
  }

  // The old keelhub finished its work after `run` before its job stopped it.
  static void expect_result_reported(const UpdaterRun& run) {
    EXPECT_TRUE(device_->result_reported(run)) << "keelhub was stopped before it had reported run " << run.id;
  }

  // keelhub's job has run and keelhub is back on its new build, with nothing
  // staged left behind.
  static void expect_keelhub_replaced_by_its_job() {
    EXPECT_TRUE(device_->wait_until_running("keelhub.service", Build::new_build))
        << "keelhub is " << device_->unit("keelhub.service").active_state;
    EXPECT_EQ(finished_job().exec_main_status, 0);
    EXPECT_EQ(device_->installed_build("keelhub"), "new");
    EXPECT_EQ(testing::mode_of(device_->host_bin_dir() / "keelhub"), 0755);
    EXPECT_EQ(device_->bin_dir_entries(), sorted_binaries());
  }

  static inline std::unique_ptr<testing::SystemdContainer> container_;
  static inline std::unique_ptr<TestDevice> device_;
  static inline std::unique_ptr<testing::TempDir> firmware_dir_;
  static inline std::unique_ptr<testing::HttpsTestServer> server_;
  static inline std::string unavailable_;
  static inline int firmware_sets_ = 0;
};

TEST_F(RealSystemd, KeelhubUpdatesEveryBinaryItselfLast) {
  prepare();
  const UnitState keelhub_before = device_->unit("keelhub.service");
  ASSERT_EQ(keelhub_before.status_text, "build old");

  const UpdaterRun run = run_updater({"--base-url", firmware(), "--all"});
  ASSERT_EQ(run.end, "exit 0") << run.error_report;
  EXPECT_EQ(run.error_report, "");
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(nlohmann::json::parse(run.progress.back().text).value("phase", ""), "all_done");

  for (const char* unit : {"lumbra-finder.service", "lumbra-waygate.service", "mosaic-host.service"}) {
    EXPECT_TRUE(device_->wait_until_running(unit, Build::new_build, 1)) << unit;
  }
  // keelhub read each line as it was written: the first target's last line
  // reached it before the third target's unit was stopped.
  const ProgressLine* finder_done = line_of(run, "done_target", "lumbra-finder");
  ASSERT_NE(finder_done, nullptr);
  EXPECT_LT(finder_done->arrived, device_->unit("mosaic-host.service").active_exit);

  // The old keelhub saw the updater end; only then did the job stop it, and
  // a moment later keelhub runs its new build.
  ASSERT_TRUE(device_->wait_until_running("keelhub.service", Build::new_build))
      << "keelhub is " << device_->unit("keelhub.service").active_state;
  const UnitState keelhub = device_->unit("keelhub.service");
  EXPECT_NE(keelhub.main_pid, keelhub_before.main_pid);
  EXPECT_GT(keelhub.active_exit, run.ended) << "keelhub was stopped before the updater had ended";
  EXPECT_LT(keelhub.active_enter - run.ended, 15'000'000) << "keelhub took more than 15 s to come back";
  const UnitState job = finished_job();
  EXPECT_EQ(job.result, "success");
  EXPECT_EQ(job.exec_main_status, 0);
  expect_result_reported(run);

  for (const auto& binary : testing::kBinaries) {
    EXPECT_EQ(device_->installed_build(binary), "new") << binary;
    EXPECT_EQ(testing::mode_of(device_->host_bin_dir() / binary), 0755) << binary;
  }
  EXPECT_EQ(device_->bin_dir_entries(), sorted_binaries()) << "a staged file was left behind";
}

TEST_F(RealSystemd, NewBuildThatFailsToStartStopsTheRun) {
  prepare();
  const UnitState keelhub_before = device_->unit("keelhub.service");

  const UpdaterRun run = run_updater({"--base-url", firmware({{"mosaic-host", Build::broken_build}}), "--all"});
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_TRUE(run.error_report.starts_with(
      "systemctl start mosaic-host.service failed: exit status: 1 Job for mosaic-host.service failed"))
      << run.error_report;
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(&run.progress.back(), line_of(run, "systemd_start", "mosaic-host"));

  // The broken build stays installed and its unit failed; the targets before
  // it were updated, the ones after it were not attempted.
  EXPECT_EQ(device_->unit("mosaic-host.service").active_state, "failed");
  EXPECT_EQ(device_->installed_build("mosaic-host"), "broken");
  EXPECT_EQ(testing::mode_of(device_->host_bin_dir() / "mosaic-host"), 0755);
  EXPECT_TRUE(device_->wait_until_running("lumbra-finder.service", Build::new_build, 1));
  EXPECT_TRUE(device_->wait_until_running("lumbra-waygate.service", Build::new_build, 1));
  for (const char* binary : {"mosaic-warmer", "path-planner", "keelhub"}) {
    EXPECT_EQ(device_->installed_build(binary), "old") << binary;
  }
  const UnitState keelhub = device_->unit("keelhub.service");
  EXPECT_EQ(keelhub.main_pid, keelhub_before.main_pid) << "keelhub was restarted";
  EXPECT_TRUE(device_->job_units().empty());
  EXPECT_EQ(device_->bin_dir_entries(), sorted_binaries());
}

TEST_F(RealSystemd, UnitThatIsNotLoadedStopsTheRun) {
  DeviceSetup setup;
  setup.missing_units = {"lumbra-waygate.service"};
  prepare(setup);
  const UnitState mosaic_before = device_->unit("mosaic-host.service");
  const UnitState keelhub_before = device_->unit("keelhub.service");

  const UpdaterRun run = run_updater({"--base-url", firmware(), "--all"});
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_TRUE(run.error_report.starts_with("systemctl stop lumbra-waygate.service failed: exit status: 5 "))
      << run.error_report;
  EXPECT_NE(run.error_report.find("not loaded"), std::string::npos) << run.error_report;

  EXPECT_TRUE(device_->wait_until_running("lumbra-finder.service", Build::new_build, 1));
  EXPECT_EQ(device_->installed_build("lumbra-waygate-daemon"), "old");
  EXPECT_EQ(device_->unit("mosaic-host.service").main_pid, mosaic_before.main_pid) << "mosaic-host was restarted";
  EXPECT_EQ(device_->installed_build("mosaic-host"), "old");
  EXPECT_EQ(device_->unit("keelhub.service").main_pid, keelhub_before.main_pid) << "keelhub was restarted";
  EXPECT_TRUE(device_->job_units().empty());
  // The failed stop took the staged file with it.
  EXPECT_EQ(device_->bin_dir_entries(), sorted_binaries());
}

// systemd rewrites "${...}" and "$$" in a transient unit's command line, even
// inside the job script's single quotes.
TEST_F(RealSystemd, BinDirWithSpacesQuoteAndDollarsReachesKeelhubsJobIntact) {
  const std::string bin_dir = "/srv/lumbra-device/it's an odd ${HOME} $$ $PATH 100%n \\ dir/bin";
  DeviceSetup setup;
  setup.bin_dir_variable = bin_dir;
  prepare(setup);
  ASSERT_EQ(device_->bin_dir(), bin_dir);

  const UpdaterRun run =
      run_updater({"--base-url", firmware(), "--binary", "mosaic-host,keelhub"}, {"BRIGHTLOOM_BIN_DIR=" + bin_dir});
  ASSERT_EQ(run.end, "exit 0") << run.error_report;

  EXPECT_TRUE(device_->wait_until_running("mosaic-host.service", Build::new_build, 1));
  expect_keelhub_replaced_by_its_job();
}

// systemd runs the job from "/", not from keelhub's working directory.
TEST_F(RealSystemd, RelativeBinDirIsNamedFromKeelhubsWorkingDirectory) {
  DeviceSetup setup;
  setup.bin_dir_variable = "bin";
  prepare(setup);
  ASSERT_EQ(device_->bin_dir(), "/srv/lumbra-device/bin");

  const UpdaterRun run =
      run_updater({"--base-url", firmware(), "--binary", "lumbra-finder,keelhub"}, {"BRIGHTLOOM_BIN_DIR=bin"});
  ASSERT_EQ(run.end, "exit 0") << run.error_report;

  EXPECT_TRUE(device_->wait_until_running("lumbra-finder.service", Build::new_build, 1));
  expect_keelhub_replaced_by_its_job();
}

// A job that finds its staged file gone has nothing to install: it leaves
// keelhub running, untouched, and ends without failing.
TEST_F(RealSystemd, KeelhubsJobLeavesKeelhubAloneWhenItsStagedFileIsGone) {
  prepare();
  const UnitState keelhub_before = device_->unit("keelhub.service");

  const UpdaterRun run = run_updater({"--base-url", firmware(), "--binary", "keelhub"});
  ASSERT_EQ(run.end, "exit 0") << run.error_report;
  // The staged file goes while the job sleeps its two seconds.
  std::vector<std::string> staged;
  for (const auto& name : device_->bin_dir_entries()) {
    if (name.starts_with("keelhub.tmp.")) staged.push_back(name);
  }
  ASSERT_EQ(staged.size(), 1U);
  ASSERT_TRUE(fs::remove(device_->host_bin_dir() / staged.front())) << "the job ran before the test could break it";

  const UnitState job = finished_job();
  EXPECT_EQ(job.result, "success");
  EXPECT_EQ(job.exec_main_status, 0);
  const UnitState keelhub = device_->unit("keelhub.service");
  EXPECT_EQ(keelhub.active_state, "active");
  EXPECT_EQ(keelhub.main_pid, keelhub_before.main_pid) << "the job stopped keelhub with nothing to install";
  EXPECT_EQ(device_->installed_build("keelhub"), "old");
  EXPECT_EQ(device_->bin_dir_entries(), sorted_binaries());
}

// keelhub goes on at once with the next update after its own: its job must
// not stop keelhub, and with it that run, in the middle. It waits for the run
// to end, while a unit that takes 5 s to stop keeps the run busy.
TEST_F(RealSystemd, KeelhubsJobLetsARunKeelhubStartedAfterItFinish) {
  DeviceSetup setup;
  setup.stop_seconds = {{"mosaic-host.service", 5}};
  prepare(setup);
  const std::string base_url = firmware();

  const UpdaterRun own = run_updater({"--base-url", base_url, "--binary", "keelhub"});
  ASSERT_EQ(own.end, "exit 0") << own.error_report;
  const UpdaterRun next = run_updater({"--base-url", base_url, "--binary", "mosaic-host,lumbra-finder"});
  EXPECT_EQ(next.end, "exit 0") << "keelhub's job cut the run short: " << next.error_report;

  EXPECT_TRUE(device_->wait_until_running("mosaic-host.service", Build::new_build, 1));
  EXPECT_TRUE(device_->wait_until_running("lumbra-finder.service", Build::new_build, 1));
  expect_keelhub_replaced_by_its_job();
  // The job took the bin dir the moment the run ended; it still gave keelhub
  // its two seconds to read the run's last line and reap it.
  EXPECT_GT(device_->unit("keelhub.service").active_exit, next.ended + 1'500'000)
      << "keelhub was stopped during the run, or the instant it ended";
  expect_result_reported(own);
  expect_result_reported(next);
}

// keelhub is the only way a fix can reach the device, so a new build of it
// that does not stay up gives way to the old one: one that exits at once
// under Type=simple (its start seems to work), and one whose start fails.
TEST_F(RealSystemd, KeelhubBuildThatDoesNotStayUpGivesWayToTheOldOne) {
  for (const std::string type : {"simple", "notify"}) {
    SCOPED_TRACE("keelhub's unit is Type=" + type);
    DeviceSetup setup;
    setup.keelhub_type = type;
    prepare(setup);
    const UnitState keelhub_before = device_->unit("keelhub.service");

    const UpdaterRun run =
        run_updater({"--base-url", firmware({{"keelhub", Build::broken_build}}), "--binary", "keelhub"});
    ASSERT_EQ(run.end, "exit 0") << run.error_report;

    const UnitState job = finished_job();
    EXPECT_EQ(job.active_state, "failed") << "the job's unit must show that keelhub was put back";
    ASSERT_TRUE(device_->wait_until_running("keelhub.service", Build::old_build))
        << "keelhub is " << device_->unit("keelhub.service").active_state;
    EXPECT_NE(device_->unit("keelhub.service").main_pid, keelhub_before.main_pid)
        << "the job never tried the new build";
    EXPECT_EQ(device_->installed_build("keelhub"), "old");
    EXPECT_EQ(testing::mode_of(device_->host_bin_dir() / "keelhub"), 0755);
    EXPECT_EQ(device_->bin_dir_entries(), sorted_binaries()) << "a staged or kept file was left behind";
  }
}

// A power cut can leave a staged file or a kept binary behind. A later run
// cleans up what it left, but not the kept binary a job that may still be
// pending needs. The run stages a later keelhub than that pending job's and
// removes the earlier staged file: the pending job, if it runs, has nothing
// to install.
TEST_F(RealSystemd, ALaterRunCleansWhatAPowerCutLeftButNotWhatAJobNeeds) {
  prepare();
  const std::uint64_t now = staging_suffix();
  const std::string old_suffix = std::to_string(now - 3 * 3'600'000);
  const std::string young_suffix = std::to_string(now - 1000);
  const std::vector<std::string> left_by_power_cut = {"keelhub.kept." + old_suffix, "keelhub.tmp." + old_suffix,
                                                      "mosaic-host.tmp." + old_suffix};
  const std::vector<std::string> for_a_pending_job = {"keelhub.kept." + young_suffix, "keelhub.tmp." + young_suffix};
  for (const auto& name : left_by_power_cut) testing::write_file(device_->host_bin_dir() / name, "leftover");
  for (const auto& name : for_a_pending_job) testing::write_file(device_->host_bin_dir() / name, "leftover");

  const UpdaterRun run = run_updater({"--base-url", firmware(), "--binary", "mosaic-host,keelhub"});
  ASSERT_EQ(run.end, "exit 0") << run.error_report;
  std::vector<std::string> expected = sorted_binaries();
  expected.insert(expected.end(), for_a_pending_job.begin(), for_a_pending_job.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(fs::exists(device_->host_bin_dir() / for_a_pending_job[0])) << "the run removed a kept binary";
  EXPECT_FALSE(fs::exists(device_->host_bin_dir() / for_a_pending_job[1])) << "the run left an earlier staged file";
  for (const auto& name : left_by_power_cut) {
    EXPECT_FALSE(fs::exists(device_->host_bin_dir() / name)) << name << " was left by the run";
  }

  EXPECT_TRUE(device_->wait_until_running("mosaic-host.service", Build::new_build, 1));
  ASSERT_TRUE(device_->wait_until_running("keelhub.service", Build::new_build))
      << "keelhub is " << device_->unit("keelhub.service").active_state;
  EXPECT_EQ(finished_job().exec_main_status, 0);
  expected.erase(std::find(expected.begin(), expected.end(), "keelhub.tmp." + young_suffix));
  EXPECT_EQ(device_->bin_dir_entries(), expected);
}

// A unit whose start never ends (TimeoutStartSec=infinity, and a new build
// that never says it is ready) would hold `systemctl start`, the run and the
// bin dir for ever. The run kills systemctl at the unit wait and ends with
// status 1, letting go of the bin dir: the next run, with a build that
// starts, is not busy.
TEST_F(RealSystemd, AStartThatNeverEndsIsKilledAtTheUnitWaitAndTheNextRunIsNotBusy) {
  DeviceSetup setup;
  setup.service_lines["mosaic-host.service"] = "TimeoutStartSec=infinity\n";
  prepare(setup);

  const UpdaterRun run =
      run_updater({"--base-url", firmware({{"mosaic-host", Build::unready_build}}), "--binary", "mosaic-host"});
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.error_report, "systemctl start mosaic-host.service failed: signal: 9 (SIGKILL) \n");
  const ProgressLine* start = line_of(run, "systemd_start", "mosaic-host");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(&run.progress.back(), start);
  EXPECT_GE(run.ended - start->arrived, kUnitWaitMicroseconds);
  EXPECT_LT(run.ended - start->arrived, kUnitWaitMicroseconds + 5'000'000) << "the run outlived its unit wait";
  // Only systemctl was killed: systemd is still starting the unit.
  const UnitState starting = device_->unit("mosaic-host.service");
  EXPECT_EQ(starting.active_state, "activating");
  EXPECT_EQ(starting.status_text, "build unready");
  EXPECT_EQ(container_->run({"flock", "-n", device_->bin_dir().string(), "true"}).exit_code, 0)
      << "the bin dir is still locked";

  const UpdaterRun next = run_updater({"--base-url", firmware(), "--binary", "mosaic-host"});
  EXPECT_EQ(next.end, "exit 0") << next.error_report;
  EXPECT_TRUE(device_->wait_until_running("mosaic-host.service", Build::new_build, 1));
  EXPECT_EQ(device_->installed_build("mosaic-host"), "new");
  EXPECT_EQ(device_->bin_dir_entries(), sorted_binaries());
}

// A rename that fails once the unit is stopped (here over an immutable
// binary) leaves the old binary installed and whole: the unit is started
// again on it, and the run still reports the rename's error, with status 1.
TEST_F(RealSystemd, AFailedRenameStartsTheUnitAgainOnItsOldBinary) {
  prepare();
  const UnitState before = device_->unit("mosaic-host.service");
  UpdaterRun run;
  {
    const ImmutableFile immutable(device_->host_bin_dir() / "mosaic-host");
    run = run_updater({"--base-url", firmware(), "--binary", "mosaic-host"});
  }
  EXPECT_EQ(run.end, "exit 1");
  const std::string bin_dir = device_->bin_dir().string();
  EXPECT_TRUE(run.error_report.starts_with("rename " + bin_dir + "/mosaic-host.tmp.")) << run.error_report;
  EXPECT_TRUE(run.error_report.ends_with(" -> " + bin_dir + "/mosaic-host: " + std::strerror(EPERM) + "\n"))
      << run.error_report;
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(&run.progress.back(), line_of(run, "systemd_start", "mosaic-host"));

  EXPECT_TRUE(device_->wait_until_running("mosaic-host.service", Build::old_build, 5))
      << "mosaic-host is " << device_->unit("mosaic-host.service").active_state;
  EXPECT_NE(device_->unit("mosaic-host.service").main_pid, before.main_pid) << "it was never stopped";
  EXPECT_EQ(device_->installed_build("mosaic-host"), "old");
  // The staged file stays, as after any failed rename; the next run removes it.
  const auto entries = device_->bin_dir_entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& name) { return name.starts_with("mosaic-host.tmp."); }),
            1)
      << "the staged file";
}

// The device's bin dir is on ext4, as on a device: the tool streams the
// firmware through its writer thread, around the page cache, into an unnamed
// file in the bin dir, and names it only once it is whole. Its system calls
// under strace say so: which thread wrote what into which file.
TEST_F(RealSystemd, StagesOnTheDataDiskThroughAnUnnamedFileAndItsWriterThread) {
  prepare();
  struct statfs data {};
  ASSERT_EQ(statfs(device_->host_bin_dir().c_str(), &data), 0);
  EXPECT_EQ(data.f_type, EXT4_SUPER_MAGIC) << "the bin dir is not on the ext4 disk";

  const fs::path trace = "/var/lib/lumbra-device/strace";
  const UpdaterRun run = device_->run_updater_under_strace(
      {"-f", "-qq", "-e", "trace=openat,fcntl,write,pwrite64,linkat,rename,renameat,renameat2,clone,clone3", "-e",
       "signal=none"},
      trace, {"--base-url", firmware(), "--binary", "mosaic-host"});
  log_progress_events(run);
  ASSERT_EQ(run.end, "exit 0") << run.error_report;
  EXPECT_TRUE(device_->wait_until_running("mosaic-host.service", Build::new_build, 1));
  EXPECT_EQ(device_->installed_build("mosaic-host"), "new");

  const StagingTrace staging = read_staging_trace(container_->host_path(trace), device_->bin_dir().string());
  ASSERT_FALSE(staging.unnamed_file.empty()) << "no unnamed file was opened in the bin dir:\n" << staging.text;
  EXPECT_TRUE(staging.direct) << "O_DIRECT was never set on the unnamed file:\n" << staging.text;
  EXPECT_GE(staging.writes_by_other_threads, 2) << "the writer thread did not write the unnamed file:\n"
                                                << staging.text;
  EXPECT_TRUE(staging.named) << "the unnamed file was not named by linkat:\n" << staging.text;
  EXPECT_TRUE(staging.renamed) << "the named file was not renamed over mosaic-host:\n" << staging.text;
}

}  // namespace
}  // namespace lumbra
