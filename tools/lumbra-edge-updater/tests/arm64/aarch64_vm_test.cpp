// The tool on the device's own architecture. qemu-user cannot start a thread,
// so on arm64 nothing else runs the path every firmware past one 512 KiB
// buffer takes: the writer thread, O_DIRECT and its fallback, the unnamed
// file and its linkat. Here an arm64 guest (qemu TCG, 2 CPUs, Debian's arm64
// kernel) runs the arm64 test build of the tool against the host's HTTPS
// server, through the VM's forwarded port, on real ext4 and tmpfs.
//
// One boot runs every check (aarch64_guest.sh lists what each one records);
// each test below holds one of them against what the same run gives on the
// host, or against what the host reads from the disk image afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "arm64/guest_address_proxy.hpp"
#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/sandbox.hpp"
#include "harness/servers.hpp"
#include "harness/standins.hpp"
#include "harness/text_helpers.hpp"
#include "harness/update_sandbox.hpp"
#include "harness/vm/guest_tool.hpp"
#include "harness/vm/virtual_machine.hpp"
#include "stage/background_writer.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::debugfs;
using testing::GuestArch;
using testing::lines_of;
using testing::make_sparse_file;

const std::vector<std::string> kTargets = {"keelhub",     "lumbra-finder", "lumbra-waygate-daemon",
                                           "mosaic-host", "mosaic-warmer", "path-planner"};

// Past the writer thread's threshold, so that every body of --all is
// written by it, and not a whole number of its buffers, so that a tail is
// left for the end, as with real firmware.
constexpr std::size_t kAllBodyBytes = (std::size_t{8} << 20) + 4097;
constexpr std::size_t kSmallBodyBytes = std::size_t{64} << 10;
constexpr std::size_t kLargeBodyBytes = std::size_t{64} << 20;
// The stalled download: the server sends this much of the body and waits.
constexpr std::size_t kStallBodyBytes = std::size_t{4} << 20;
constexpr std::size_t kStallAfterBytes = 3000000;
// Larger than the small disk's free space (some 3.5 MiB), and a body that
// fits in it. The broken body stops after filling the disk.
constexpr std::size_t kHugeBodyBytes = std::size_t{16} << 20;
constexpr std::size_t kFitsBodyBytes = (std::size_t{1} << 20) + 4097;
constexpr std::size_t kBrokenAfterBytes = 6000000;
// The guest's port for the server that ends with the broken body.
constexpr std::uint16_t kDyingServerGuestPort = 444;

constexpr std::uintmax_t kDiskBytes = std::uintmax_t{256} << 20;
constexpr std::uintmax_t kSmallDiskBytes = std::uintmax_t{8} << 20;

// How far the guest's peak may lie above the host's for the same update:
// the libraries differ between the two architectures.
constexpr long kMemoryMarginKib = 2048;
// What the peak may grow by from a small body to a large one, as on the host.
constexpr long kMemoryGrowthLimitKib = 8192;

// O_DIRECT as arm64 numbers it in /proc/PID/fdinfo (not x86's 040000).
constexpr unsigned long kArm64ODirect = 0200000;

const std::string kToolInGuest = "/opt/lumbra/lumbra-edge-updater-under-test-vm";

// The old installed binary, as aarch64_guest.sh writes it.
std::string old_binary(const std::string& name) { return "\177ELF " + name + " old\n"; }

std::string sha256_of(const std::string& bytes) {
  testing::RunOptions options;
  options.stdin_data = bytes;
  const auto result = testing::run_process("sha256sum", {}, options);
  return result.out.substr(0, result.out.find(' '));
}

// A line of aarch64_guest.sh's description of a bin dir: mode, size, SHA-256
// and name of an executable file holding `bytes`.
std::string description(const std::string& bytes, const std::string& name) {
  return "755 " + std::to_string(bytes.size()) + " " + sha256_of(bytes) + " " + name;
}

// The staged files' suffixes come from the clock; everything else in a run's
// output is fixed.
std::string without_suffixes(const std::string& text) {
  static const std::regex kSuffix(R"(\.(tmp|kept)\.[0-9]+)");
  return std::regex_replace(text, kSuffix, ".$1.SUFFIX");
}

testing::Calls without_suffixes(testing::Calls calls) {
  for (auto& call : calls) {
    for (auto& word : call) word = without_suffixes(word);
  }
  return calls;
}

long number_in(const std::string& text) {
  try {
    return std::stol(text);
  } catch (const std::exception&) {
    return -1;
  }
}

// The names in a folder of the image ("ls -p" lines: /inode/mode/uid/gid/name/size/).
std::vector<std::string> names_on_image(const fs::path& image, const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& line : lines_of(debugfs(image, "ls -p " + folder))) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '/');) fields.push_back(field);
    if (fields.size() >= 6 && fields[5] != "." && fields[5] != ".." && fields[5] != "lost+found") {
      names.push_back(fields[5]);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string host_huge_page_policy() {
  const std::string text = testing::read_file("/sys/kernel/mm/transparent_hugepage/enabled");
  const auto open = text.find('[');
  const auto close = text.find(']');
  return open == std::string::npos || close < open ? "" : text.substr(open + 1, close - open - 1);
}

// Everything one boot of the guest leaves for the tests: the firmware it was
// served, its disks and what it recorded. The host's runs use the very
// paths the guest used, so that their reports can be compared byte for byte.
struct Guest {
  testing::TempDir dir;
  fs::path www = dir.path() / "www";
  fs::path disk_dir = dir.path() / "disk";  // the ext4 disk's mount point in the guest
  fs::path tmpfs_bin = dir.path() / "tmpfs-bin";
  fs::path full_bin = dir.path() / "full-bin";  // the small ext4 disk's mount point in the guest
  fs::path disk_image = dir.path() / "disk.img";
  fs::path small_image = dir.path() / "small.img";
  // Both with the certificate for the guest's view of the host; the second
  // serves the broken body, and ends with it.
  std::unique_ptr<testing::HttpsTestServer> server;
  std::unique_ptr<testing::HttpsTestServer> dying_server;
  std::optional<std::string> unmet;  // why no VM can run here
  testing::VmRun vm;

  [[nodiscard]] fs::path body_path(const std::string& folder, const std::string& name) const {
    return www / folder / (name + "-latest.firmware");
  }
  [[nodiscard]] std::string body(const std::string& folder, const std::string& name) const {
    return testing::read_file(body_path(folder, name));
  }
  [[nodiscard]] std::string result(const std::string& name) const { return testing::read_file(vm.results / name); }
  // The calls the stand-ins recorded in a check, with suffixes made "SUFFIX".
  [[nodiscard]] testing::Calls calls(const std::string& check) const {
    return without_suffixes(testing::calls_in_log(vm.results / check / "calls"));
  }
};

// A program of the arm64 test build, beside its test build of the tool.
fs::path arm64_build_file(const std::string& name) {
  return testing::guest_tool_under_test(GuestArch::arm64).parent_path() / name;
}

void publish_firmware(const Guest& guest) {
  const auto publish = [&](const std::string& folder, const std::string& name, const std::string& body) {
    fs::create_directories(guest.www / folder);
    testing::write_file(guest.body_path(folder, name), body);
  };
  for (const std::string& name : kTargets) publish("all", name, testing::firmware(name, "all", kAllBodyBytes));
  publish("small", "mosaic-warmer", testing::firmware("mosaic-warmer", "small", kSmallBodyBytes));
  publish("large", "mosaic-warmer", testing::firmware("mosaic-warmer", "large", kLargeBodyBytes));
  publish("stall", "mosaic-host", testing::firmware("mosaic-host", "stall", kStallBodyBytes));
  publish("huge", "mosaic-host", testing::firmware("mosaic-host", "huge", kHugeBodyBytes));
  publish("not-elf", "mosaic-host", "<html>" + std::string(kHugeBodyBytes, ' ') + "</html>");
  publish("fits", "mosaic-host", testing::firmware("mosaic-host", "fits", kFitsBodyBytes));
}

std::unique_ptr<Guest> boot_guest() {
  auto guest = std::make_unique<Guest>();
  const fs::path tool = arm64_build_file("lumbra-edge-updater-under-test-vm");
  const fs::path peak_memory = arm64_build_file("lumbra-peak-memory");
  guest->unmet = testing::vm_unmet_needs(GuestArch::arm64);
  if (!guest->unmet) guest->unmet = testing::guest_tool_unmet_needs(GuestArch::arm64, tool);
  if (!guest->unmet && !fs::is_regular_file(peak_memory)) {
    guest->unmet = "no arm64 build of lumbra-peak-memory at " + peak_memory.string() +
                   " (the CTest fixture arm64_cross_build builds it)";
  }
  if (guest->unmet) return guest;

  publish_firmware(*guest);
  make_sparse_file(guest->disk_image, kDiskBytes);
  make_sparse_file(guest->small_image, kSmallDiskBytes);
  guest->server = std::make_unique<testing::HttpsTestServer>(guest->www, testing::ServerCertificate::guest);
  guest->dying_server = std::make_unique<testing::HttpsTestServer>(guest->www, testing::ServerCertificate::guest);

  constexpr std::size_t kWrittenBeforeTheStall =
      kStallAfterBytes / BackgroundWriter::kDiskBufferSize * BackgroundWriter::kDiskBufferSize;
  const fs::path standins = testing::test_support_dir() / "standins";
  testing::VmSetup setup;
  setup.arch = GuestArch::arm64;
  setup.guest_script = LUMBRA_AARCH64_GUEST_SCRIPT;
  setup.files = {{tool, kToolInGuest},
                 {peak_memory, "/opt/lumbra/lumbra-peak-memory"},
                 {standins / "calls.sh", "/opt/lumbra/standins/calls.sh"},
                 {standins / "systemctl", "/opt/lumbra/standins/systemctl"},
                 {standins / "systemd-run", "/opt/lumbra/standins/systemd-run"}};
  setup.env = {{"DISK_DIR", guest->disk_dir.string()},
               {"TMPFS_BIN_DIR", guest->tmpfs_bin.string()},
               {"FULL_BIN_DIR", guest->full_bin.string()},
               {"STALL_ROUTE", "files-stall/" + std::to_string(kStallAfterBytes)},
               {"STALL_WRITTEN_BYTES", std::to_string(kWrittenBeforeTheStall)},
               {"BROKEN_BODY_URL", "https://" + std::string(testing::kVmHostAddress) + ":" +
                                       std::to_string(kDyingServerGuestPort) + "/files-die/" +
                                       std::to_string(kBrokenAfterBytes) + "/huge/"},
               {"HOST_HUGE_PAGES", host_huge_page_policy()}};
  setup.disks = {{"disk", guest->disk_image, std::nullopt}, {"small", guest->small_image, std::nullopt}};
  setup.forwards = {{443, guest->server->port()}, {kDyingServerGuestPort, guest->dying_server->port()}};
  setup.timeout_seconds = 600;
  guest->vm = testing::run_vm(setup, guest->dir.path() / "vm");

  if (guest->vm.finished) {
    std::cout << "[ TIMING   ] arm64: the guest script started " << guest->vm.boot_seconds
              << " s after the kernel and ran " << guest->vm.script_seconds << " s; " << guest->vm.wall_seconds
              << " s from qemu's start to its end\n[ TIMING   ] arm64 tool runs (s):";
    for (const char* check : {"all", "memory-small", "memory-large", "memory-chunked", "memory-large-kernel-policy",
                              "fallback", "full-disk", "full-disk-rerun"}) {
      std::cout << " " << check << " " << lines_of(guest->result(std::string(check) + "/seconds") + "\n")[0];
    }
    std::cout << "\n";
  }
  return guest;
}

// The host's side of a check: the host build of the same test tool, with the
// stand-ins, in a bin dir at the guest's path.
struct HostRun {
  testing::ProcessResult result;
  testing::Calls calls;  // with suffixes made "SUFFIX"
};

HostRun run_on_host(const fs::path& bin_dir, const std::string& base_url, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& settings = {}) {
  testing::Sandbox sandbox;
  sandbox.use_bin_dir(bin_dir);
  sandbox.environment().set("LUMBRA_FIRMWARE_BASE_URL", base_url);
  for (const auto& [name, value] : settings) sandbox.environment().set(name, value);
  testing::RunOptions options = sandbox.run_options();
  options.timeout_seconds = 120;
  HostRun run{testing::run_process(args[0], {args.begin() + 1, args.end()}, options), {}};
  run.calls = without_suffixes(sandbox.calls());
  return run;
}

// An empty bin dir at `bin_dir` (which may be a mount point) with the old
// binaries the guest starts from.
void install_old_on_host(const fs::path& bin_dir, const std::vector<std::string>& names) {
  fs::create_directories(bin_dir);
  for (const auto& entry : fs::directory_iterator(bin_dir)) fs::remove_all(entry.path());
  for (const std::string& name : names) testing::write_file(bin_dir / name, old_binary(name), 0755);
}

// --all on the host with JSON Lines progress, with the guest's URLs (through
// a proxy that answers for the guest's address) and into the bin dir path
// the guest used.
HostRun run_all_on_host(const Guest& guest) {
  const fs::path bin = guest.disk_dir / "bin";
  install_old_on_host(bin, kTargets);
  const std::string address(testing::kVmHostAddress);
  const testing::GuestAddressProxy proxy(address + ":443", guest.server->port());
  HostRun run = run_on_host(bin, "https://" + address + "/files/all/", {LUMBRA_HOST_VM_TOOL_PATH, "--all"},
                            {{"HTTPS_PROXY", proxy.url()}, {"LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", "1"}});
  for (const std::string& tunnel : proxy.tunnels()) EXPECT_EQ(tunnel, address + ":443");
  return run;
}

class Aarch64Vm : public ::testing::Test {
 public:
  static void SetUpTestSuite() { guest_ = boot_guest(); }
  static void TearDownTestSuite() { guest_.reset(); }

 protected:
  void SetUp() override {
    if (guest_->unmet) LUMBRA_REQUIRE("no arm64 test VM can run here: " + *guest_->unmet);
    // A VM that can boot here and did not finish is a failure wherever it runs.
    ASSERT_TRUE(guest_->vm.finished) << guest_->vm.failure;
  }

  static const Guest& guest() { return *guest_; }
  static std::string result(const std::string& name) { return guest_->result(name); }

 private:
  static inline std::unique_ptr<Guest> guest_;
};

// Each check records what it saw, whatever the tool did; a check that could
// not be made stops the script.
TEST_F(Aarch64Vm, TheGuestScriptRanEveryCheck) { EXPECT_EQ(guest().vm.script_status, 0) << result("guest-output"); }

TEST_F(Aarch64Vm, TheGuestIsAnArm64MachineWithTwoCpus) {
  const auto machine = lines_of(result("machine"));
  ASSERT_GE(machine.size(), 4U) << result("machine");
  EXPECT_EQ(machine[0], "aarch64");
  EXPECT_EQ(machine[1], "2");
  std::cout << "[ GUEST    ] " << machine[0] << ", " << machine[1] << " CPUs, Linux " << machine[2]
            << ", transparent huge pages " << machine[3] << "\n";
}

// --all with bodies the writer thread writes: every binary is installed whole
// at 0755 (keelhub staged for its job), and the units were stopped and started
// one target after the other, as on the host.
TEST_F(Aarch64Vm, AllInstallsEveryBodyWithEachUnitStoppedAndStartedInOrder) {
  EXPECT_EQ(result("all/status"), "0\n") << result("all/stderr");
  EXPECT_EQ(result("all/stderr"), "");

  const fs::path bin = guest().disk_dir / "bin";
  std::vector<std::string> expected;
  for (const std::string& name : kTargets) {
    if (name == "keelhub") expected.push_back(description(old_binary(name), name));
    const std::string installed_as = name == "keelhub" ? "keelhub.tmp.SUFFIX" : name;
    expected.push_back(description(guest().body("all", name), installed_as));
  }
  EXPECT_EQ(lines_of(without_suffixes(result("all/bin-dir"))), expected);

  const std::vector<std::string> units = {"lumbra-finder.service", "lumbra-waygate.service", "mosaic-host.service"};
  testing::Calls expected_calls;
  for (const std::string& unit : units) {
    expected_calls.push_back({"systemctl", "stop", unit});
    expected_calls.push_back({"systemctl", "start", unit});
  }
  // Then keelhub's job, queued last.
  const testing::Calls calls = guest().calls("all");
  ASSERT_GT(calls.size(), expected_calls.size()) << result("all/calls");
  EXPECT_EQ(testing::Calls(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(expected_calls.size())),
            expected_calls);
  const std::vector<std::string>& job = calls[expected_calls.size()];
  ASSERT_GE(job.size(), 6U);
  EXPECT_EQ(std::vector<std::string>(job.begin(), job.begin() + 6),
            (std::vector<std::string>{"systemd-run", "--no-block", "--remain-after-exit",
                                      "--description=keelhub self-update", "/bin/bash", "-c"}));
  const auto name = std::find(job.begin(), job.end(), "keelhub-self-update");
  ASSERT_NE(name, job.end());
  ASSERT_NE(name + 1, job.end());
  EXPECT_EQ(*(name + 1), (bin / "keelhub.tmp.SUFFIX").string());

  const HostRun host = run_all_on_host(guest());
  ASSERT_EQ(host.result.exit_code, 0) << host.result.err;
  EXPECT_EQ(calls, host.calls);
}

// What the guest left on its ext4 disk, read by the host after the guest
// unmounted it: the file system is clean, --all's binaries are whole and
// executable, and the killed download left nothing.
TEST_F(Aarch64Vm, TheExt4DiskHoldsWhatTheGuestReportedAndIsClean) {
  const fs::path& image = guest().disk_image;
  const auto fsck = testing::run_process("e2fsck", {"-fn", image.string()});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;

  std::vector<std::string> reported;
  for (const std::string& line : lines_of(result("all/bin-dir"))) reported.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(names_on_image(image, "/bin"), reported);
  for (const std::string& name : reported) {
    SCOPED_TRACE(name);
    const bool old = name == "keelhub";
    const std::string firmware = name.starts_with("keelhub") ? "keelhub" : name;
    const std::string content = debugfs(image, "cat /bin/" + name);
    EXPECT_TRUE(content == (old ? old_binary(name) : guest().body("all", firmware)));
    EXPECT_NE(debugfs(image, "stat /bin/" + name).find("Mode:  0755"), std::string::npos);
  }
  EXPECT_EQ(names_on_image(image, "/memory"), std::vector<std::string>{"mosaic-warmer"});
  EXPECT_TRUE(debugfs(image, "cat /memory/mosaic-warmer") == guest().body("large", "mosaic-warmer"))
      << "the 64 MiB body on the disk is not the one served";
  EXPECT_EQ(names_on_image(image, "/stall"), std::vector<std::string>{"mosaic-host"});
  EXPECT_EQ(debugfs(image, "cat /stall/mosaic-host"), old_binary("mosaic-host"));
}

// The JSON Lines of --all are the host's, byte for byte, but for the staged
// files' suffixes: the same URLs (the host's run goes through a proxy that
// answers for the guest's address) and the same bin dir path.
TEST_F(Aarch64Vm, ProgressLinesAreTheHostsByteForByte) {
  const HostRun host = run_all_on_host(guest());
  ASSERT_EQ(host.result.exit_code, 0) << host.result.err;
  const std::string guest_lines = without_suffixes(result("all/stdout"));
  EXPECT_EQ(guest_lines, without_suffixes(host.result.out));
  std::size_t staged = 0;
  for (const std::string& line : lines_of(guest_lines)) {
    staged += line.find("\"message\":\"Staged " + std::to_string(kAllBodyBytes) + " bytes to ") != std::string::npos;
  }
  EXPECT_EQ(staged, kTargets.size()) << guest_lines;
}

// The peak memory of a 64 MiB update, from the kernel (wait4's ru_maxrss),
// is the host's for the same update within a small margin, whether the body
// comes with a length or chunked, and does not grow with the body. The guest
// measures under the host's policy for transparent huge pages; the figure
// under its own kernel's policy is reported too.
TEST_F(Aarch64Vm, PeakMemoryOfA64MiBUpdateIsTheHostsWithinAMargin) {
  for (const char* check : {"memory-small", "memory-large", "memory-chunked", "memory-large-kernel-policy"}) {
    EXPECT_EQ(result(std::string(check) + "/status"), "0\n") << check << ": " << result(std::string(check) + "/stderr");
  }
  EXPECT_EQ(result("memory-chunked/installed-bytes"), std::to_string(kLargeBodyBytes) + "\n");
  const long guest_small = number_in(result("memory-small/peak-kib"));
  const long guest_large = number_in(result("memory-large/peak-kib"));
  const long guest_chunked = number_in(result("memory-chunked/peak-kib"));
  const long guest_kernel_policy = number_in(result("memory-large-kernel-policy/peak-kib"));

  const testing::HttpsTestServer server(guest().www);
  const fs::path bin = guest().dir.path() / "host-memory";
  install_old_on_host(bin, {"mosaic-warmer"});
  const auto host_peak = [&](const std::string& route) {
    const fs::path figure = guest().dir.path() / "host-peak-kib";
    const HostRun run = run_on_host(
        bin, server.url(route),
        {LUMBRA_HOST_PEAK_MEMORY_PATH, figure.string(), LUMBRA_HOST_VM_TOOL_PATH, "--binary", "mosaic-warmer"});
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    return number_in(testing::read_file(figure));
  };
  const long host_small = host_peak("files/small/");
  const long host_large = host_peak("files/large/");
  const long host_chunked = host_peak("chunked/" + std::to_string(kLargeBodyBytes) + "/");

  std::cout << "[ MEMORY   ] peak KiB for a 64 KiB / 64 MiB / 64 MiB chunked body: guest " << guest_small << " / "
            << guest_large << " / " << guest_chunked << " (transparent huge pages " << host_huge_page_policy()
            << "; 64 MiB under the guest kernel's own policy: " << guest_kernel_policy << "), host " << host_small
            << " / " << host_large << " / " << host_chunked << "\n";
  RecordProperty("guest_peak_kib", std::to_string(guest_large));
  RecordProperty("guest_peak_kib_kernel_policy", std::to_string(guest_kernel_policy));
  RecordProperty("host_peak_kib", std::to_string(host_large));

  ASSERT_GT(guest_small, 0);
  ASSERT_GT(host_large, 0);
  ASSERT_GT(host_chunked, 0);
  EXPECT_LE(guest_large, host_large + kMemoryMarginKib) << "the arm64 tool's peak exceeds the host's";
  EXPECT_LE(guest_chunked, host_chunked + kMemoryMarginKib) << "the arm64 tool's peak exceeds the host's";
  for (const long large : {guest_large, guest_chunked, guest_kernel_policy}) {
    EXPECT_LT(large - guest_small, kMemoryGrowthLimitKib) << "the peak grows with the body";
  }
}

// The kernel refuses the writer thread (a cgroup that allows one task): the
// update fails with the host test's report, caused by EAGAIN, and leaves the
// installed binary and nothing else.
TEST_F(Aarch64Vm, AWriterThreadThatCannotStartIsAnUpdateError) {
  EXPECT_GE(number_in(result("no-thread/refused-tasks")), 1) << "the task limit never refused a task";
  EXPECT_EQ(result("no-thread/status"), "1\n");
  const fs::path staged = guest().disk_dir / "no-thread" / "mosaic-warmer.tmp.SUFFIX";
  EXPECT_EQ(without_suffixes(result("no-thread/stderr")),
            "write staging " + staged.string() + ": " + std::strerror(EAGAIN) + "\n");
  EXPECT_EQ(result("no-thread/after"), result("no-thread/before"));
  EXPECT_EQ(result("no-thread/after"), description(old_binary("mosaic-warmer"), "mosaic-warmer") + "\n");
  EXPECT_EQ(names_on_image(guest().disk_image, "/no-thread"), std::vector<std::string>{"mosaic-warmer"});
}

// While the body arrives, the bin dir holds no new name: it is written into
// an unnamed file by the writer thread (a second thread of the tool), whole
// buffers at a time, with O_DIRECT on ext4 and without it on tmpfs, which
// refuses it. A SIGKILL then leaves the bin dir and its free space as they were.
TEST_F(Aarch64Vm, NothingIsNamedWhileTheBodyArrivesAndAKillLeavesNothing) {
  struct Case {
    const char* check;
    bool direct_io;
  };
  for (const Case& c : {Case{"stall-ext4", true}, Case{"stall-tmpfs", false}}) {
    SCOPED_TRACE(c.check);
    const std::string check = c.check;
    const std::string before = result(check + "/before");
    ASSERT_EQ(lines_of(before).size(), 1U) << before;
    EXPECT_EQ(result(check + "/during"), before) << "the bin dir changed while the body arrived";
    EXPECT_EQ(result(check + "/after"), before) << "the kill left something in the bin dir";
    EXPECT_EQ(result(check + "/free-blocks-after"), result(check + "/free-blocks-before"));
    EXPECT_EQ(result(check + "/status"), "137\n") << "the tool was not killed while downloading";
    EXPECT_EQ(result(check + "/calls"), "");

    const auto written = BackgroundWriter::kDiskBufferSize * (kStallAfterBytes / BackgroundWriter::kDiskBufferSize);
    EXPECT_EQ(number_in(result(check + "/unnamed-file-bytes")), static_cast<long>(written))
        << "the writer did not write each whole buffer of what had arrived";
    EXPECT_EQ(result(check + "/threads"), "2\n") << "no writer thread beside the main one";
    const std::string flags = result(check + "/unnamed-file-flags");
    ASSERT_FALSE(flags.empty()) << "no unnamed file in the bin dir";
    EXPECT_EQ((std::stoul(flags, nullptr, 8) & kArm64ODirect) != 0, c.direct_io) << "flags " << flags;
  }
}

// Where O_DIRECT is refused (a tmpfs bin dir), the body goes through the page
// cache and the update is the same as on ext4.
TEST_F(Aarch64Vm, WhereDirectIoIsRefusedTheUpdateIsTheSame) {
  EXPECT_EQ(result("fallback/status"), "0\n") << result("fallback/stderr");
  EXPECT_EQ(result("fallback/bin-dir"), description(guest().body("all", "mosaic-host"), "mosaic-host") + "\n");
  EXPECT_EQ(guest().calls("fallback"), (testing::Calls{{"systemctl", "stop", "mosaic-host.service"},
                                                       {"systemctl", "start", "mosaic-host.service"}}));
  const std::string all = result("all/bin-dir");
  EXPECT_NE(all.find(result("fallback/bin-dir")), std::string::npos) << "ext4 got another mosaic-host: " << all;
}

// A body larger than a small ext4 disk: the report is the host's text for
// the same, the disk's error, given before the body is read, whatever it
// holds or however the server goes on; the installed binary is untouched and
// the space comes back, so that a body that fits then goes in.
TEST_F(Aarch64Vm, AFullDiskIsReportedAsOnTheHostAndKeepsTheInstalledBinary) {
  const testing::SmallDisk disk(guest().full_bin, "1m");
  LUMBRA_REQUIRE(disk.unavailable());
  struct Case {
    const char* check;
    std::string route;  // on the host's server
    std::string report_end;
  };
  const std::string kNoSpace = ": No space left on device\n";
  const Case cases[] = {
      {"full-disk-not-elf", "files/not-elf/", kNoSpace},
      {"full-disk", "files/huge/", kNoSpace},
      {"full-disk-broken", "files-die/" + std::to_string(kBrokenAfterBytes) + "/huge/", kNoSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    const std::string check = c.check;
    EXPECT_EQ(result(check + "/status"), "1\n");
    EXPECT_EQ(result(check + "/stdout").find("Staged "), std::string::npos) << result(check + "/stdout");
    EXPECT_EQ(result(check + "/after"), result(check + "/before")) << "the installed binary or the bin dir changed";
    EXPECT_EQ(result(check + "/after"), description(old_binary("mosaic-host"), "mosaic-host") + "\n");
    EXPECT_EQ(result(check + "/free-blocks-after"), result(check + "/free-blocks-before"));
    EXPECT_EQ(result(check + "/calls"), "");

    install_old_on_host(guest().full_bin, {"mosaic-host"});
    const testing::HttpsTestServer server(guest().www);
    const HostRun host =
        run_on_host(guest().full_bin, server.url(c.route), {LUMBRA_HOST_VM_TOOL_PATH, "--binary", "mosaic-host"});
    EXPECT_EQ(host.result.exit_code, 1);
    EXPECT_TRUE(host.result.err.starts_with("write staging " + (guest().full_bin / "mosaic-host.tmp.").string()) &&
                host.result.err.ends_with(c.report_end))
        << host.result.err;
    EXPECT_EQ(without_suffixes(result(check + "/stderr")), without_suffixes(host.result.err));
  }
  EXPECT_EQ(result("full-disk-rerun/status"), "0\n") << result("full-disk-rerun/stderr");
  EXPECT_EQ(result("full-disk-rerun/bin-dir"), description(guest().body("fits", "mosaic-host"), "mosaic-host") + "\n");
}

}  // namespace
}  // namespace lumbra
