#include "power_cut/power_cut_lab.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "base/build_config.hpp"
#include "harness/vm/guest_tool.hpp"
#include "power_cut/disk_image.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Below 512 KiB the tool writes a body through the page cache; above it,
// whole 512 KiB buffers go around it (O_DIRECT) and the tail through it.
struct TargetSizes {
  const char* name;
  std::size_t old_bytes;
  std::size_t new_bytes;
};
constexpr TargetSizes kSizes[] = {
    {"keelhub", 64 * kKiB + 100, 600 * kKiB + 300},
    {"lumbra-finder", 80 * kKiB, 72 * kKiB + 5},  // the new build is the smaller
    {"lumbra-waygate-daemon", 96 * kKiB + 7, 96 * kKiB + 7},
    {"mosaic-host", 200 * kKiB, 700 * kKiB + 11},
    {"mosaic-warmer", 60 * kKiB + 1, 64 * kKiB},     // whole blocks
    {"path-planner", 120 * kKiB, 1100 * kKiB + 13},  // two direct writes and a tail
};

// What the guest needs besides busybox: bash for keelhub's job, and the GNU
// tools the job's script relies on (ln -P, mv -T, cp --preserve, sync,
// timeout --kill-after, flock -E, sleep 0.2); dd writes the marks.
const char* const kGuestTools[] = {"/usr/bin/ln",    "/usr/bin/mv",    "/usr/bin/rm",       "/usr/bin/cp",
                                   "/usr/bin/dd",    "/usr/bin/sync",  "/usr/bin/flock",    "/usr/bin/timeout",
                                   "/usr/bin/sleep", "/usr/bin/mkdir", "/usr/bin/sha256sum"};
const fs::path kEatMyData = "/usr/lib/x86_64-linux-gnu/libeatmydata.so.1";
const fs::path kGuestFolder = LUMBRA_POWER_CUT_GUEST_DIR;
const fs::path kDeviceServiceOld = LUMBRA_DEVICE_SERVICE_OLD;
const fs::path kDeviceServiceNew = LUMBRA_DEVICE_SERVICE_NEW;

std::string stripped(const fs::path& program, const fs::path& out) {
  const ProcessResult result = run_process("strip", {"--strip-all", "-o", out.string(), program.string()});
  if (result.exit_code != 0) throw std::runtime_error("strip " + program.string() + ": " + result.err);
  return read_file(out);
}

// The device program, then lines that say which binary and build this is,
// each line different, up to `size` bytes.
std::string padded_build(const std::string& program, const std::string& name, const std::string& build,
                         std::size_t size) {
  std::string body = program;
  while (body.size() < size) {
    body += "lumbra power-cut " + name + " " + build + " " + std::to_string(body.size()) + "\n";
  }
  body.resize(std::max(size, program.size()));
  return body;
}

std::size_t scaled(std::size_t bytes, double scale) {
  return static_cast<std::size_t>(std::llround(static_cast<double>(bytes) * scale));
}

std::string make_image(const fs::path& root, const fs::path& image, std::size_t bytes) {
  write_file(image, "");
  fs::resize_file(image, bytes);
  const RunOptions options = system_tool_options();
  // Inode tables and journal written out now, so that the kernel does not
  // zero them in the background while the guest writes.
  const ProcessResult made =
      run_process("mkfs.ext4",
                  {"-q", "-F", "-T", "default", "-E", "lazy_itable_init=0,lazy_journal_init=0,root_owner=0:0", "-d",
                   root.string(), image.string()},
                  options);
  if (made.exit_code != 0) throw std::runtime_error("mkfs.ext4: " + made.err);
  return read_file(image);
}

fs::path host_tool(const PowerCutScenario& scenario) {
  return scenario.tool.empty() ? guest_tool_under_test(GuestArch::amd64) : scenario.tool;
}

fs::path guest_tool(const PowerCutScenario& scenario) { return "/opt/lumbra" / host_tool(scenario).filename(); }

std::string guest_job(const PowerCutScenario& scenario) {
  return scenario.job.empty() ? "-" : "/opt/lumbra/jobs/" + scenario.job.filename().string();
}

std::string scenario_list(const std::vector<PowerCutScenario>& scenarios) {
  std::string list;
  for (const PowerCutScenario& scenario : scenarios) {
    std::string targets;
    for (const std::string& target : scenario.targets) targets += (targets.empty() ? "" : ",") + target;
    list += (list.empty() ? "" : " ") + scenario.name + "|" + scenario.mount_options + "|" +
            (scenario.flushes ? "-" : kEatMyData.string()) + "|" + guest_tool(scenario).string() + "|" +
            (targets.empty() ? "all" : targets) + "|" + guest_job(scenario) + "|" +
            (scenario.new_keelhub_restarts ? "restarts" : "stays-up");
  }
  return list;
}

}  // namespace

std::optional<std::string> recording_unmet_needs(bool without_flushes) {
  if (auto reason = vm_unmet_needs(GuestArch::amd64)) return "no amd64 test VM can run here: " + *reason;
  if (auto reason = guest_tool_unmet_needs(GuestArch::amd64)) return reason;
  if (auto reason = loop_mount_unmet_needs()) return reason;
  for (const char* tool : kGuestTools) {
    if (!fs::exists(tool)) return std::string(tool) + " is missing";
  }
  if (run_process("/bin/sh", {"-c", "command -v strip"}).exit_code != 0) return "strip (binutils) is missing";
  if (without_flushes && !fs::exists(kEatMyData)) {
    return kEatMyData.string() + " is missing (bash scripts/setup/install-vm-deps.sh installs libeatmydata1)";
  }
  return std::nullopt;
}

PowerCutLab::PowerCutLab(const fs::path& dir, double scale) : dir_(dir) {
  const fs::path root = dir / "root";
  fs::create_directories(root / "bin");
  // keelhub's trial records, on the same disk as the bin dir, as a device's
  // /var/lib and /data may well be.
  fs::create_directories(root / "trial");
  fs::create_directories(dir / "www" / "fw");
  const std::string old_program = stripped(kDeviceServiceOld, dir / "device-service-old");
  const std::string new_program = stripped(kDeviceServiceNew, dir / "device-service-new");
  std::size_t total = 0;
  for (const TargetSizes& sizes : kSizes) {
    TargetBuilds target{sizes.name, padded_build(old_program, sizes.name, "old", scaled(sizes.old_bytes, scale)),
                        padded_build(new_program, sizes.name, "new", scaled(sizes.new_bytes, scale))};
    write_file(root / "bin" / target.name, target.old_build, 0755);
    write_file(dir / "www" / "fw" / (target.name + "-latest.firmware"), target.new_build);
    total += target.old_build.size() + target.new_build.size();
    builds_.push_back(std::move(target));
  }
  // Room for both builds of everything several times over, in whole MiB.
  const std::size_t image_bytes = (24 * kMiB + 4 * total + 4 * kMiB - 1) / (4 * kMiB) * (4 * kMiB);
  base_image_ = make_image(root, dir / "base.img", image_bytes);
  server_ = std::make_unique<HttpsTestServer>(dir / "www", ServerCertificate::guest);
}

std::vector<Recording> PowerCutLab::record(const std::vector<PowerCutScenario>& scenarios, VmRun& run) const {
  VmSetup setup;
  setup.arch = GuestArch::amd64;
  setup.guest_script = kGuestFolder.parent_path() / "power_cut_guest.sh";
  const fs::path standins = test_support_dir() / "standins";
  setup.files = {{standins / "calls.sh", "/opt/standins/calls.sh"},
                 {standins / "systemctl", "/opt/standins/systemctl"},
                 {standins / "systemctl", "/opt/standins/busctl"},
                 {standins / "systemd-run", "/opt/standins/systemd-run"},
                 {kGuestFolder / "mark", "/opt/lumbra/mark"},
                 {kGuestFolder / "mark-keelhub-starts", "/opt/lumbra/mark-keelhub-starts"},
                 {kGuestFolder / "sha256sum", "/opt/standins/sha256sum"},
                 {"/bin/bash", "/bin/bash"}};
  for (const char* tool : kGuestTools)
    setup.files.push_back({tool, "/opt/gnu/bin/" + fs::path(tool).filename().string()});
  std::set<fs::path> builds;
  for (const PowerCutScenario& scenario : scenarios) {
    if (builds.insert(host_tool(scenario)).second) setup.files.push_back({host_tool(scenario), guest_tool(scenario)});
    if (!scenario.job.empty()) setup.files.push_back({scenario.job, guest_job(scenario)});
  }
  const bool any_unflushed = std::any_of(scenarios.begin(), scenarios.end(),
                                         [](const PowerCutScenario& scenario) { return !scenario.flushes; });
  if (any_unflushed) setup.files.push_back({kEatMyData, kEatMyData.string()});
  setup.env = {{"LUMBRA_FIRMWARE_BASE_URL", "https://" + std::string(kVmHostAddress) + "/files/fw/"},
               {"POWER_CUT_SCENARIOS", scenario_list(scenarios)},
               {"POWER_CUT_MARK_SECTOR", std::to_string(base_image_.size() / 512)},
               {"POWER_CUT_TRIAL_DIR", std::string(build_config::keelhub_trial_dir())}};
  setup.forwards = {{443, server_->port()}};
  setup.timeout_seconds = 180 + 60 * static_cast<int>(scenarios.size());

  std::vector<Recording> recordings;
  for (const PowerCutScenario& scenario : scenarios) {
    Recording recording{scenario, dir_ / (scenario.name + ".log"), dir_ / (scenario.name + ".img"), {}};
    // The file system, then a MiB for the marks.
    write_file(recording.disk, base_image_);
    fs::resize_file(recording.disk, base_image_.size() + kMiB);
    fs::remove(recording.write_log);
    setup.disks.push_back({scenario.name, recording.disk, recording.write_log});
    recordings.push_back(std::move(recording));
  }
  run = run_vm(setup, dir_ / "vm");
  for (Recording& recording : recordings) recording.results = run.results / recording.scenario.name;
  return recordings;
}

}  // namespace lumbra::testing
