// The staged file stays within the space a file system leaves to users: a
// body that cannot fit there fails under "write staging {path}" with the
// disk's error, whether its length is announced (refused before it is read)
// or not (stopped as the space runs out), and the blocks that ext4 keeps for
// root are never taken, although the tool runs as root.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/faulty_file_system.hpp"
#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/servers.hpp"
#include "harness/update_sandbox.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;
using DiskSpace = UpdateSandbox;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A small ext4 file system in an image file, on a loop device mounted on
// `dir` for the life of the object, keeping 10 % of its blocks for root.
// tmpfs keeps none. Needs root, mkfs.ext4 and loop devices.
class Ext4Disk {
 public:
  Ext4Disk(const fs::path& dir, const fs::path& image) : dir_(dir) {
    fs::create_directories(dir);
    const auto made = run_process("mkfs.ext4", {"-q", "-F", "-m", "10", "-b", "4096", image.string(), "32M"});
    if (made.exit_code != 0) {
      unavailable_ = "cannot make an ext4 image here (mkfs.ext4): " + made.err;
      return;
    }
    const auto mounted = run_process("mount", {"-o", "loop", image.string(), dir.string()});
    if (mounted.exit_code != 0) unavailable_ = "cannot mount an ext4 image on a loop device here: " + mounted.err;
  }
  ~Ext4Disk() {
    if (!unavailable_) umount2(dir_.c_str(), 0);
  }
  Ext4Disk(const Ext4Disk&) = delete;
  Ext4Disk& operator=(const Ext4Disk&) = delete;
  [[nodiscard]] const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  fs::path dir_;
  std::optional<std::string> unavailable_;
};

struct Space {
  std::uint64_t free = 0;       // f_bfree: what root may still write
  std::uint64_t available = 0;  // f_bavail: what everyone else may
};

Space space_of(const fs::path& dir) {
  struct statvfs status {};
  EXPECT_EQ(statvfs(dir.c_str(), &status), 0);
  return {static_cast<std::uint64_t>(status.f_bfree) * status.f_frsize,
          static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize};
}

const std::string kNoSpace = std::string(": ") + std::strerror(ENOSPC) + "\n";

// Runs the tool on mosaic-warmer (no unit) and expects the full disk's
// report, nothing left in the bin dir and, on a file system of the test's
// own, the space back.
void expect_no_space(const UpdateSandbox& sandbox, const Environment& environment, bool own_disk = true) {
  const std::vector<std::string> before = entries_of(sandbox.bin_dir());
  const Space space_before = space_of(sandbox.bin_dir());
  const auto result = run_process(tool_under_test_path(), {"--binary", "mosaic-warmer"}, options(environment));
  EXPECT_EQ(result.exit_code, 1) << result.out;
  const std::string prefix = "write staging " + (sandbox.bin_dir() / "mosaic-warmer.tmp.").string();
  EXPECT_TRUE(result.err.starts_with(prefix) && result.err.ends_with(kNoSpace)) << result.err;
  EXPECT_EQ(entries_of(sandbox.bin_dir()), before);
  if (own_disk) {
    EXPECT_EQ(space_of(sandbox.bin_dir()).free, space_before.free) << "the space is not given back";
  }
}

TEST_F(DiskSpace, TheBlocksKeptForRootAreNeverTaken) {
  Ext4Disk disk(bin_dir(), root() / "disk.img");
  LUMBRA_REQUIRE(disk.unavailable());
  const Space space = space_of(bin_dir());
  ASSERT_GT(space.free - space.available, 2 * kMiB) << "the file system keeps no blocks for root";
  const HttpsTestServer server;

  // Room for these only in root's blocks: with a length and without.
  const std::string over = std::to_string(space.available + kMiB);
  for (const std::string& route : {"large/" + over + "/", "chunked/" + over + "/"}) {
    SCOPED_TRACE(route);
    expect_no_space(*this, env(server.url(route)));
  }

  // A body that fits in what users have still goes in.
  const std::string fits = std::to_string(space.available - 2 * kMiB);
  const auto result =
      run_process(tool_under_test_path(),
                  {"--binary", "mosaic-warmer", "--base-url", server.url("chunked/" + fits + "/")}, options(env("")));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(std::to_string(fs::file_size(bin_dir() / "mosaic-warmer")), fits);
}

// Where the file system has no fallocate (this FUSE mount refuses it), an
// announced length is still held to the space users have, and a body that
// fits goes in.
TEST_F(DiskSpace, AnAnnouncedLengthIsCheckedWhereTheFileSystemCannotReserveIt) {
  FaultyFileSystem disk(bin_dir());
  LUMBRA_REQUIRE_FUSE(disk);
  disk.fail(Fault("fallocate", EOPNOTSUPP));
  const HttpsTestServer server;

  // The mount mirrors a folder on the machine's own disk, which others use.
  expect_no_space(*this, env(server.url("large/" + std::to_string(std::uint64_t{1} << 50) + "/")), false);

  const auto result = run_process(tool_under_test_path(), {"--binary", "mosaic-warmer"},
                                  options(env(server.url("large/" + std::to_string(3 * kMiB) + "/"))));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(fs::file_size(bin_dir() / "mosaic-warmer"), 3 * kMiB);
  EXPECT_GE(disk.count("fallocate").failed, 1U) << "no reservation was asked for";
}

// A disk that fills up while the body is staged: the installed binary stays,
// the space comes back, and a firmware that fits then goes in.
TEST_F(DiskSpace, FullDiskWhileStagingKeepsTheInstalledBinaryAndFreesTheSpace) {
  SmallDisk disk(bin_dir(), "1m");
  LUMBRA_REQUIRE(disk.unavailable());
  const std::string old = firmware("mosaic-host", "old", 4096);
  install_old("mosaic-host", old);
  publish("mosaic-host", firmware("mosaic-host", "huge", 2 * 1024 * 1024));
  FirmwareServer server(www_);

  const auto full = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err.rfind("write staging " + (bin_dir() / "mosaic-host.tmp.").string(), 0), 0U) << full.err;
  EXPECT_TRUE(full.err.ends_with(": " + std::string(std::strerror(ENOSPC)) + "\n")) << full.err;
  EXPECT_EQ(full.out.find("Staged "), std::string::npos);
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), old);
  EXPECT_TRUE(staged_files().empty()) << "a partial staged file keeps the disk full";
  EXPECT_TRUE(calls().empty()) << "the service must not be stopped";

  // With the space given back, a firmware that fits goes in.
  const std::string fits = firmware("mosaic-host", "new", 256 * 1024);
  publish("mosaic-host", fits);
  const auto rerun = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
  EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fits);
}

}  // namespace
}  // namespace lumbra::testing
