// The product as a device runs it: Debian 12 arm64 booted with systemd as
// PID 1 on Debian's arm64 kernel (qemu TCG), the arm64 package installed by
// apt, keelhub a real unit that starts the installed tool, and keelhub's job
// a transient unit of that systemd. The firmware comes over HTTPS from the
// host, at the package's default URL: its default host is the VM's view of
// the host and its only trusted root the test CA
// (harness/vm/make-device-image.sh builds the disk, a CTest fixture).
//
// Three boots of one disk run every scenario (image/device-check.sh lists
// them and what each records): the first two end in a power cut, and the
// next boot shows what it left. Each test below judges one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/servers.hpp"
#include "harness/text_helpers.hpp"
#include "harness/vm/virtual_machine.hpp"
#include "stage/background_writer.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::GuestArch;
using testing::lines_of;

const fs::path kImageDir = LUMBRA_DEVICE_IMAGE_DIR;
const std::vector<std::string> kBinaries = {"keelhub",     "lumbra-finder", "lumbra-waygate-daemon",
                                            "mosaic-host", "mosaic-warmer", "path-planner"};
const std::vector<std::string> kUnits = {"keelhub.service", "lumbra-finder.service", "lumbra-waygate.service",
                                         "mosaic-host.service"};

struct Device {
  testing::TempDir dir;
  fs::path www = dir.path() / "www";
  std::unique_ptr<testing::HttpsTestServer> server;
  std::optional<std::string> unmet;   // why the device cannot boot here
  testing::VmRun vm;                  // the first boot
  std::vector<testing::VmRun> later;  // the boots after each power cut

  [[nodiscard]] std::string result(const std::string& name) const { return result_of(vm, name); }
  // What the boot `number` (1, 2, 3) recorded.
  [[nodiscard]] std::string result_of_boot(std::size_t number, const std::string& name) const {
    if (number == 1) return result(name);
    return number - 2 < later.size() ? result_of(later[number - 2], name) : "";
  }
  static std::string result_of(const testing::VmRun& run, const std::string& name) {
    const fs::path path = run.results / name;
    return fs::exists(path) ? testing::read_file(path) : "";
  }
  // "Key=value" of a unit's state as recorded after a scenario.
  [[nodiscard]] std::string unit_property(const std::string& scenario, const std::string& unit, const std::string& key,
                                          std::size_t boot = 1) const {
    for (const std::string& line : lines_of(result_of_boot(boot, scenario + "/device/" + unit))) {
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "<no " + key + ">";
  }
  // The names of keelhub's job units loaded after a scenario.
  [[nodiscard]] std::vector<std::string> job_units(const std::string& scenario, std::size_t boot = 1) const {
    std::vector<std::string> units;
    for (const std::string& line : lines_of(result_of_boot(boot, scenario + "/device/jobs"))) {
      units.push_back(line.substr(0, line.find(' ')));
    }
    return units;
  }
  [[nodiscard]] std::string job_property(const std::string& scenario, const std::string& job, const std::string& key,
                                         std::size_t boot = 1) const {
    return unit_property(scenario, "job-" + job, key, boot);
  }
  [[nodiscard]] std::string build_of(const std::string& scenario, const std::string& binary,
                                     std::size_t boot = 1) const {
    const std::vector<std::string> lines = lines_of(result_of_boot(boot, scenario + "/device/" + binary + ".build"));
    return lines.empty() ? "" : lines[0];
  }
  // The one job a scenario queued (the jobs loaded after it that were not
  // loaded after `before`, on the same boot), or "".
  [[nodiscard]] std::string job_of(const std::string& scenario, const std::string& before, std::size_t boot) const {
    std::vector<std::string> jobs = job_units(scenario, boot);
    if (!before.empty()) {
      for (const std::string& earlier : job_units(before, boot)) std::erase(jobs, earlier);
    }
    return jobs.size() == 1 ? jobs[0] : "";
  }
  // How long that job ran, by the monotonic clock, in seconds.
  [[nodiscard]] double job_seconds(const std::string& scenario, const std::string& before, std::size_t boot) const {
    const std::string job = job_of(scenario, before, boot);
    if (job.empty()) return -1;
    const auto microseconds = [&](const char* key) { return std::stod(job_property(scenario, job, key, boot)); };
    return (microseconds("ExecMainExitTimestampMonotonic") - microseconds("ExecMainStartTimestampMonotonic")) / 1e6;
  }
};

// A build as firmware, padded past two of the writer's buffers as a real
// binary is, so that the tool stages it through its writer thread.
void publish(const Device& device, const std::string& folder, const std::string& name, const std::string& build) {
  std::string body = testing::read_file(kImageDir / "programs" / build / "device-service");
  body.resize(std::max(body.size(), 2 * BackgroundWriter::kDiskBufferSize + 4321), '\0');
  fs::create_directories(device.www / folder);
  testing::write_file(device.www / folder / (name + "-latest.firmware"), body);
}

std::optional<std::string> device_unmet_needs() {
  if (auto unmet = testing::vm_unmet_needs(GuestArch::arm64)) return unmet;
  if (!fs::is_regular_file(kImageDir / "device.img") || !fs::is_regular_file(kImageDir / "inputs.sha256")) {
    return "no device image in " + kImageDir.string() + " (the device_image test, harness/vm/make-device-image.sh, " +
           "builds it)";
  }
  return std::nullopt;
}

std::unique_ptr<Device> boot_device() {
  auto device = std::make_unique<Device>();
  device->unmet = device_unmet_needs();
  if (device->unmet) return device;

  // The default base URL's folder serves the new build of everything; the
  // broken folder a keelhub that cannot start.
  for (const std::string& name : kBinaries) publish(*device, "Lumbra", name, "new");
  publish(*device, "broken", "keelhub", "broken");
  publish(*device, "old", "keelhub", "old");
  device->server = std::make_unique<testing::HttpsTestServer>(device->www, testing::ServerCertificate::guest);

  // The boot changes the disk: each run boots a copy, holes kept.
  const fs::path disk = device->dir.path() / "device.img";
  const testing::ProcessResult copied =
      testing::run_process("cp", {"--sparse=always", (kImageDir / "device.img").string(), disk.string()});
  if (copied.exit_code != 0) {
    device->vm.failure = "cannot copy the device image: " + copied.err;
    return device;
  }
  testing::VmSetup setup;
  setup.arch = GuestArch::arm64;
  setup.guest_script = LUMBRA_DEVICE_BOOT_SCRIPT;
  setup.disks = {{"device", disk, std::nullopt}};
  setup.forwards = {{443, device->server->port()}};
  setup.timeout_seconds = 1200;
  device->vm = testing::run_vm(setup, device->dir.path() / "vm");
  // The two boots after the power cuts, on the disk as each cut left it.
  for (int boot = 2; boot <= 3 && device->vm.finished; ++boot) {
    setup.env = {{"LUMBRA_DEVICE_BOOT", std::to_string(boot)}};
    const testing::VmRun& run =
        device->later.emplace_back(testing::run_vm(setup, device->dir.path() / ("vm-" + std::to_string(boot))));
    if (!run.finished) break;
  }
  if (device->vm.finished) {
    std::cout << "[ TIMING   ] device: the scenarios started " << device->vm.boot_seconds
              << " s after the kernel and ran " << device->vm.script_seconds << " s; " << device->vm.wall_seconds
              << " s from qemu's start to its end\n[ TIMING   ] device scenarios (s):";
    for (const char* scenario : {"all", "broken"}) {
      std::cout << " " << scenario << " " << device->result(std::string(scenario) + ".seconds");
    }
    std::cout << "\n";
  }
  return device;
}

class DeviceVm : public ::testing::Test {
 public:
  static void SetUpTestSuite() { device_ = boot_device(); }
  static void TearDownTestSuite() { device_.reset(); }

 protected:
  void SetUp() override {
    if (device_->unmet) LUMBRA_REQUIRE("the emulated device cannot boot here: " + *device_->unmet);
    // A device that can boot here and did not finish is a failure wherever it runs.
    ASSERT_TRUE(device_->vm.finished) << device_->vm.failure;
    ASSERT_EQ(device_->vm.script_status, 0) << device_->result("guest-output");
  }

  static const Device& device() { return *device_; }
  static std::string result(const std::string& name) { return device_->result(name); }
  static std::string result_of_boot(std::size_t boot, const std::string& name) {
    return device_->result_of_boot(boot, name);
  }
  // The boot `number` after a power cut got to the end of its scenarios.
  static ::testing::AssertionResult later_boot_finished(std::size_t number) {
    if (number - 2 >= device_->later.size()) return ::testing::AssertionFailure() << "no boot " << number;
    const testing::VmRun& run = device_->later[number - 2];
    if (!run.finished) return ::testing::AssertionFailure() << "boot " << number << ": " << run.failure;
    if (run.script_status != 0) {
      return ::testing::AssertionFailure() << "boot " << number << " ended with status " << run.script_status << ":\n"
                                           << Device::result_of(run, "guest-output");
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static inline std::unique_ptr<Device> device_;
};

TEST_F(DeviceVm, BootsWithSystemdAndThePackageThatAptInstalled) {
  EXPECT_EQ(result("boot/pid1"), "systemd\n");
  EXPECT_EQ(result("boot/failed-units"), "") << "units failed during the boot";
  EXPECT_EQ(result("boot/package"), "0.1.0 arm64\n");
  for (const std::string& unit : kUnits) {
    EXPECT_EQ(device().unit_property("boot", unit, "ActiveState"), "active") << unit;
    EXPECT_EQ(device().unit_property("boot", unit, "StatusText"), "build old") << unit;
  }
  for (const std::string& binary : kBinaries) EXPECT_EQ(device().build_of("boot", binary), "old") << binary;
}

TEST_F(DeviceVm, KeelhubUpdatesEveryServiceAndItselfThroughItsJob) {
  const std::vector<std::string> end = lines_of(result("all/all.end"));
  ASSERT_EQ(end.size(), 1U) << "keelhub recorded no end of the run";
  EXPECT_NE(end[0].find(" exit 0"), std::string::npos) << end[0] << "\n" << result("all/all.stderr");
  EXPECT_EQ(result("all/all.stderr"), "");

  // Each line keelhub read is "MICROSECONDS LINE"; the last is all_done.
  const std::vector<std::string> progress = lines_of(result("all/all.progress"));
  ASSERT_FALSE(progress.empty());
  const std::string last = progress.back().substr(progress.back().find(' ') + 1);
  EXPECT_EQ(nlohmann::json::parse(last).value("phase", ""), "all_done") << last;

  for (const std::string& unit : kUnits) {
    EXPECT_EQ(device().unit_property("all", unit, "ActiveState"), "active") << unit;
    EXPECT_EQ(device().unit_property("all", unit, "StatusText"), "build new") << unit;
  }
  for (const std::string& binary : kBinaries) EXPECT_EQ(device().build_of("all", binary), "new") << binary;
  std::vector<std::string> sorted = kBinaries;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(lines_of(result("all/device/bin-dir")), sorted) << "a staged file was left behind";

  // keelhub was replaced by its job, a transient unit of the device's systemd.
  const std::vector<std::string> jobs = device().job_units("all");
  ASSERT_EQ(jobs.size(), 1U) << result("all/device/jobs");
  EXPECT_EQ(device().job_property("all", jobs[0], "Result"), "success");
  EXPECT_EQ(device().job_property("all", jobs[0], "ExecMainStatus"), "0");

  // Every download went to the package's default base URL.
  std::vector<std::string> requests;
  for (const auto& request : device().server->requests()) requests.push_back(request.request_line);
  for (const std::string& binary : kBinaries) {
    const std::string expected = "GET /Lumbra/" + binary + "-latest.firmware HTTP/1.1";
    EXPECT_NE(std::find(requests.begin(), requests.end(), expected), requests.end()) << expected;
  }
}

TEST_F(DeviceVm, KeelhubThatCannotStartIsRolledBackByItsJob) {
  EXPECT_FALSE(lines_of(result("broken/broken.end")).empty()) << "keelhub recorded no end of the run";
  EXPECT_EQ(device().unit_property("broken", "keelhub.service", "ActiveState"), "active");
  EXPECT_EQ(device().unit_property("broken", "keelhub.service", "StatusText"), "build new");
  EXPECT_EQ(device().build_of("broken", "keelhub"), "new");

  // A second job took the broken build, saw it fail and put the running
  // build back; its unit says so.
  std::vector<std::string> jobs = device().job_units("broken");
  for (const std::string& earlier : device().job_units("all")) std::erase(jobs, earlier);
  ASSERT_EQ(jobs.size(), 1U) << "no job for the broken keelhub: " << result("broken/device/jobs");
  EXPECT_EQ(device().job_property("broken", jobs[0], "Result"), "exit-code");
  EXPECT_EQ(device().job_property("broken", jobs[0], "ExecMainStatus"), "1");
}

// A power cut 5 s into the settling of keelhub's new build (here its old
// build, over the new one): the boot after it puts the build keelhub ran
// before back, before keelhub starts, and leaves no trial record.
TEST_F(DeviceVm, APowerCutDuringTheSettlingBootsKeelhubOnTheBuildBeforeIt) {
  ASSERT_TRUE(later_boot_finished(2));
  EXPECT_NE(result("cut-during.into-settling"), "") << "the cut did not come during the settling";
  EXPECT_EQ(result_of_boot(2, "boot/failed-units"), "") << "units failed during the boot after the cut";
  EXPECT_EQ(device().build_of("after-cut-during", "keelhub", 2), "new");
  EXPECT_EQ(device().unit_property("after-cut-during", "keelhub.service", "StatusText", 2), "build new");
  EXPECT_EQ(result_of_boot(2, "after-cut-during/device/trial-records"), "") << "a trial record is left";
  // The boot's recovery, lumbra-edge-updater-trial.service, ran and succeeded.
  EXPECT_EQ(device().unit_property("after-cut-during", "trial-unit", "Result", 2), "success");
  EXPECT_EQ(device().unit_property("after-cut-during", "trial-unit", "ExecMainStatus", 2), "0");
}

// A power cut once the job has ended keeps the build it installed.
TEST_F(DeviceVm, APowerCutAfterTheSettlingKeepsTheNewBuild) {
  ASSERT_TRUE(later_boot_finished(3));
  const std::string job = device().job_of("cut-after", "", 2);
  ASSERT_NE(job, "") << result_of_boot(2, "cut-after/device/jobs");
  EXPECT_EQ(device().job_property("cut-after", job, "Result", 2), "success");
  EXPECT_EQ(device().build_of("after-cut-after", "keelhub", 3), "old");
  EXPECT_EQ(device().unit_property("after-cut-after", "keelhub.service", "StatusText", 3), "build old");
  EXPECT_EQ(result_of_boot(3, "after-cut-after/device/trial-records"), "") << "a trial record is left";
}

// The device's clock is stepped (+1 h, then -1 h) while keelhub's job
// settles, as a device without an RTC steps it at its first NTP sync: the
// job keeps the build that stays up, and takes as long as without a step.
TEST_F(DeviceVm, AClockStepDuringTheSettlingChangesNeitherOutcomeNorTiming) {
  ASSERT_TRUE(later_boot_finished(3));
  const double unstepped = device().job_seconds("cut-after", "", 2);
  ASSERT_GT(unstepped, 30) << "the job without a step did not settle for 30 s";
  const struct {
    const char* scenario;
    const char* before;
    const char* build;
  } steps[] = {{"clock-forward", "", "new"}, {"clock-back", "clock-forward", "old"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.scenario);
    EXPECT_NE(result_of_boot(3, std::string(step.scenario) + ".into-settling"), "") << "no step during the settling";
    const std::string job = device().job_of(step.scenario, step.before, 3);
    ASSERT_NE(job, "") << result_of_boot(3, std::string(step.scenario) + "/device/jobs");
    EXPECT_EQ(device().job_property(step.scenario, job, "Result", 3), "success");
    EXPECT_EQ(device().build_of(step.scenario, "keelhub", 3), step.build);
    const double seconds = device().job_seconds(step.scenario, step.before, 3);
    EXPECT_NEAR(seconds, unstepped, 8) << "the step moved the job's timing";
  }
}

TEST_F(DeviceVm, RemovalLeavesNoFileBehindAndTheManualPageShows) {
  ASSERT_TRUE(later_boot_finished(3));
  const auto last = [](const std::string& name) { return device().result_of_boot(3, name); };
  EXPECT_EQ(last("removal/man.status"), "0\n") << last("removal/man.stderr");
  EXPECT_NE(last("removal/man").find("lumbra-edge-updater"), std::string::npos) << last("removal/man");
  EXPECT_NE(last("removal/man").find("NAME"), std::string::npos) << last("removal/man");

  const std::vector<std::string> files = lines_of(last("removal/files"));
  EXPECT_NE(std::find(files.begin(), files.end(), "/usr/bin/lumbra-edge-updater"), files.end())
      << last("removal/files");
  EXPECT_EQ(last("removal/apt.status"), "0\n") << last("removal/apt");
  EXPECT_EQ(last("removal/left"), "") << "files of the package left after apt-get remove";
}

}  // namespace
}  // namespace lumbra
