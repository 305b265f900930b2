// The VM machinery (harness/vm/, harness/vm/virtual_machine.hpp) on both guest
// architectures: the test build of the tool for the guest's architecture runs
// in the VM, makes no use of systemd (path-planner has no unit), and updates
// path-planner on an ext4 disk that the guest formatted, fetching it over
// HTTPS from a server on the host's loopback through the forwarded port. The
// disk's writes and flushes are logged, and replaying the log onto an empty
// disk must give the very disk the guest left.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/servers.hpp"
#include "harness/vm/guest_tool.hpp"
#include "harness/vm/virtual_machine.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::debugfs;
using testing::GuestArch;
using testing::make_sparse_file;

constexpr std::uintmax_t kDiskBytes = 64 << 20;
// The file system leaves the disk's last MiB free for the guest's marks, one
// 4 KiB block each.
constexpr std::uintmax_t kFileSystemBytes = kDiskBytes - (1 << 20);
constexpr std::string_view kMarkPrefix = "lumbra-vm-smoke-mark ";

// An ELF body larger than the tool's 512 KiB write buffer, so that its
// writer thread runs too, and different for each architecture.
std::string firmware_body(GuestArch arch) {
  std::string body =
      "\x7f"
      "ELF\x02\x01\x01";
  while (body.size() < 600 * 1024) body += "lumbra vm smoke firmware for " + testing::arch_name(arch) + "\n";
  return body;
}

// A dm-log-writes log as QEMU's blklogwrites writes it: a superblock in the
// first sector, then each entry's header in a sector of its own, followed by
// the data of a write.
struct WriteLog {
  static constexpr std::uint64_t kMagic = 0x6a736677736872;
  static constexpr std::uint64_t kFlush = 1;
  static constexpr std::uint64_t kDiscard = 4;

  // A mark the guest wrote past the file system, and how many writes and
  // flushes came before it.
  struct Mark {
    std::uint64_t writes = 0;
    std::uint64_t bytes = 0;
    std::uint64_t flushes = 0;
  };

  std::uint64_t writes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t flushes = 0;
  std::map<std::string, Mark> marks;
  std::string replayed;  // the writes applied in order to a zeroed disk
  std::string problem;   // empty when the log could be read to its last entry
};

std::uint64_t little_endian(const std::string& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

WriteLog replay_write_log(const fs::path& path, std::uintmax_t disk_bytes) {
  WriteLog log;
  log.replayed.assign(disk_bytes, '\0');
  const std::string bytes = testing::read_file(path);
  if (bytes.size() < 512 || little_endian(bytes, 0, 8) != WriteLog::kMagic) {
    log.problem = "no log superblock";
    return log;
  }
  const std::uint64_t entries = little_endian(bytes, 16, 8);
  const std::uint64_t sector = little_endian(bytes, 24, 4);
  std::uint64_t offset = sector;
  for (std::uint64_t entry = 0; entry < entries; ++entry) {
    if (offset + sector > bytes.size()) {
      log.problem = "the log ends before entry " + std::to_string(entry) + " of " + std::to_string(entries);
      return log;
    }
    const std::uint64_t first = little_endian(bytes, offset, 8);
    const std::uint64_t count = little_endian(bytes, offset + 8, 8);
    const std::uint64_t flags = little_endian(bytes, offset + 16, 8);
    offset += sector;
    if ((flags & WriteLog::kFlush) != 0) ++log.flushes;
    if ((flags & (WriteLog::kFlush | WriteLog::kDiscard)) != 0) continue;
    const std::uint64_t length = count * sector;
    if (offset + length > bytes.size() || (first + count) * sector > disk_bytes) {
      log.problem = "entry " + std::to_string(entry) + " lies outside the log or the disk";
      return log;
    }
    log.replayed.replace(first * sector, length, bytes, offset, length);
    if (first * sector >= kFileSystemBytes) {
      // A mark, in a block of its own; its first write counts.
      const std::string_view text = std::string_view(bytes).substr(offset, length);
      if (text.starts_with(kMarkPrefix)) {
        const std::string_view name = text.substr(kMarkPrefix.size());
        log.marks.try_emplace(std::string(name.substr(0, name.find('\n'))),
                              WriteLog::Mark{log.writes, log.bytes, log.flushes});
      }
      offset += length;
      continue;  // a mark is not counted as a write
    }
    offset += length;
    ++log.writes;
    log.bytes += length;
  }
  return log;
}

std::string result(const testing::VmRun& run, const std::string& name) {
  return testing::read_file(run.results / name);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class VmSmoke : public ::testing::TestWithParam<GuestArch> {
 protected:
  void SetUp() override {
    auto reason = testing::vm_unmet_needs(GetParam());
    if (!reason) reason = testing::guest_tool_unmet_needs(GetParam());
    if (!reason) return;
    LUMBRA_REQUIRE("no " + testing::arch_name(GetParam()) + " test VM can run here: " + *reason);
  }
};

TEST_P(VmSmoke, UpdatesABinaryOnALoggedExt4DiskFromTheHostsServer) {
  const GuestArch arch = GetParam();
  const testing::TempDir dir;
  const std::string body = firmware_body(arch);
  fs::create_directories(dir.path() / "www" / "fw");
  testing::write_file(dir.path() / "www" / "fw" / "path-planner-latest.firmware", body);
  const testing::HttpsTestServer server(dir.path() / "www", testing::ServerCertificate::guest);
  const fs::path disk = dir.path() / "bin.img";
  const fs::path write_log = dir.path() / "bin.log";
  make_sparse_file(disk, kDiskBytes);

  testing::VmSetup setup;
  setup.arch = arch;
  setup.guest_script = LUMBRA_VM_SMOKE_GUEST_SCRIPT;
  setup.files = {{testing::guest_tool_under_test(arch), "/opt/lumbra/lumbra-edge-updater-under-test"}};
  setup.env = {{"LUMBRA_FIRMWARE_BASE_URL", "https://" + std::string(testing::kVmHostAddress) + "/files/fw/"},
               {"HOST_SERVER_PORT", std::to_string(server.port())}};
  setup.disks = {{"bin", disk, write_log}};
  setup.forwards = {{443, server.port()}};
  const testing::VmRun run = testing::run_vm(setup, dir.path() / "vm");
  ASSERT_TRUE(run.finished) << run.failure;

  std::cout << "[ TIMING   ] " << testing::arch_name(arch) << ": the guest script started " << run.boot_seconds
            << " s after the kernel and ran " << run.script_seconds << " s (the tool "
            << first_line(result(run, "tool-seconds")) << " s); " << run.wall_seconds
            << " s from qemu's start to its end\n";
  RecordProperty("boot_seconds", std::to_string(run.boot_seconds));
  RecordProperty("script_seconds", std::to_string(run.script_seconds));
  RecordProperty("wall_seconds", std::to_string(run.wall_seconds));

  ASSERT_EQ(run.script_status, 0) << result(run, "guest-output");
  EXPECT_EQ(result(run, "tool-status"), "0\n") << result(run, "tool-stderr");
  EXPECT_NE(result(run, "tool-stdout").find("'path-planner' updated successfully"), std::string::npos)
      << result(run, "tool-stdout");
  EXPECT_EQ(result(run, "fs-type"), "ext4\n");
  EXPECT_EQ(result(run, "gateway"), "refused\n") << "the guest reached the host through the gateway";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].request_line, "GET /files/fw/path-planner-latest.firmware HTTP/1.1");
  EXPECT_EQ(requests[0].header("Host"), std::string(testing::kVmHostAddress));

  // The new binary is in the file system on the disk image, whole and executable.
  EXPECT_TRUE(debugfs(disk, "cat /path-planner") == body) << "the disk's path-planner is not the served body";
  EXPECT_NE(debugfs(disk, "stat /path-planner").find("Mode:  0755"), std::string::npos);
  EXPECT_EQ(debugfs(disk, "ls -p /").find(".tmp."), std::string::npos) << debugfs(disk, "ls -l /");

  const WriteLog log = replay_write_log(write_log, kDiskBytes);
  ASSERT_EQ(log.problem, "");
  // Between the guest's marks, only the tool wrote to the disk: mkfs and the
  // mount had finished and synced, and the file system commits nothing of
  // its own for minutes (commit=300). The tool writes its data, flushes it
  // before the file is named and flushes the folder after the rename: each
  // fsync commits ext4's journal, which sends a flush before its commit
  // block and one for it (virtio-blk has no FUA), so two flushes each.
  ASSERT_TRUE(log.marks.contains("tool") && log.marks.contains("tool-ended")) << "the guest's marks are not in the log";
  const WriteLog::Mark started = log.marks.at("tool");
  const WriteLog::Mark ended = log.marks.at("tool-ended");
  std::cout << "[ COUNTS   ] " << testing::arch_name(arch) << ": the tool's run sent " << ended.writes - started.writes
            << " writes and " << ended.flushes - started.flushes << " flushes to the disk\n";
  EXPECT_GE(ended.bytes - started.bytes, body.size()) << "the body did not reach the disk";
  EXPECT_GE(ended.flushes - started.flushes, 4U) << "the tool did not flush the file and then the folder";
  EXPECT_TRUE(log.replayed == testing::read_file(disk)) << "replaying the write log does not give the disk";
}

INSTANTIATE_TEST_SUITE_P(Guests, VmSmoke, ::testing::Values(GuestArch::amd64, GuestArch::arm64),
                         [](const auto& guest) { return testing::arch_name(guest.param); });

}  // namespace
}  // namespace lumbra
