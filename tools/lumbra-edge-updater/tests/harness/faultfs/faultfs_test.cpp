// faultfs and its fixture: every fault fires where it is asked for and
// nowhere else, calls without a fault reach the backing folder unchanged,
// and the mount goes away with the fixture. The last tests pin down what
// this mount offers a program at all, so a test built on it knows which of
// the program's paths it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "harness/faulty_file_system.hpp"
#include "harness/process.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

// 0 when a call that returns -1 on failure worked, else its errno value.
int error_of(long result) { return result < 0 ? errno : 0; }

int open_error(const fs::path& path, int flags, UniqueFd& fd) {
  fd = UniqueFd(open(path.c_str(), flags | O_CLOEXEC, 0644));
  return fd.valid() ? 0 : errno;
}

// Creates `path` with `content` through open/write/close, as a program
// would; the errno value of the first step that failed, or 0.
int create_file(const fs::path& path, const std::string& content) {
  UniqueFd fd;
  if (const int error = open_error(path, O_WRONLY | O_CREAT | O_TRUNC, fd)) return error;
  if (write(fd.get(), content.data(), content.size()) < 0) return errno;
  return fd.close();
}

int fsync_folder(const fs::path& folder) {
  UniqueFd fd;
  if (const int error = open_error(folder, O_RDONLY | O_DIRECTORY, fd)) return error;
  return error_of(fsync(fd.get()));
}

bool mounted_faultfs_on(const fs::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" " + path.string() + " ") != std::string::npos &&
        line.find(" - fuse.faultfs ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

class FaultyFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMBRA_REQUIRE_FUSE(disk_);
    fs::create_directory(bin_);
  }

  FaultyFileSystem disk_;
  fs::path bin_ = disk_.path() / "bin";
  fs::path backing_bin_ = disk_.backing_path() / "bin";
};

TEST_F(FaultyFileSystemTest, PassesEveryCallWithoutAFaultThrough) {
  ASSERT_EQ(create_file(bin_ / "staged", "new binary"), 0);
  UniqueFd staged;
  ASSERT_EQ(open_error(bin_ / "staged", O_RDWR, staged), 0);
  EXPECT_EQ(error_of(fsync(staged.get())), 0);
  EXPECT_EQ(error_of(fchmod(staged.get(), 0755)), 0);
  EXPECT_EQ(staged.close(), 0);
  EXPECT_EQ(error_of(rename((bin_ / "staged").c_str(), (bin_ / "service").c_str())), 0);
  EXPECT_EQ(fsync_folder(bin_), 0);
  EXPECT_EQ(error_of(link((bin_ / "service").c_str(), (bin_ / "hard").c_str())), 0);
  EXPECT_EQ(error_of(symlink("service", (bin_ / "soft").c_str())), 0);
  EXPECT_EQ(error_of(unlink((bin_ / "hard").c_str())), 0);

  // The backing folder holds what the calls made, modes included.
  EXPECT_EQ(read_file(backing_bin_ / "service"), "new binary");
  EXPECT_EQ(fs::status(backing_bin_ / "service").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::read_symlink(backing_bin_ / "soft"), "service");
  EXPECT_FALSE(fs::exists(backing_bin_ / "staged"));
  EXPECT_FALSE(fs::exists(backing_bin_ / "hard"));
  // ... and the mount shows what is put there behind its back.
  write_file(backing_bin_ / "old", "old binary");
  EXPECT_EQ(read_file(bin_ / "old"), "old binary");

  for (const auto& [operation, count] : disk_.counts()) EXPECT_EQ(count.failed, 0U) << operation;
  for (const char* operation : {"create", "write", "fsync", "chmod", "flush", "rename", "opendir", "fsyncdir", "link",
                                "symlink", "unlink", "read"}) {
    EXPECT_GE(disk_.count(operation).calls, 1U) << operation;
  }
}

struct FaultCase {
  const char* name;
  Fault fault;
  // Runs calls on the mount that must work, then the one the fault is for,
  // and returns that one's errno value.
  std::function<int(const fs::path& bin)> run;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultFires : public FaultyFileSystemTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultFires, InTheCallItIsForAndNoOther) {
  const FaultCase& c = GetParam();
  disk_.fail(c.fault);
  EXPECT_EQ(c.run(bin_), c.fault.error);
  for (const auto& [operation, count] : disk_.counts()) {
    EXPECT_EQ(count.failed, operation == c.fault.operation ? 1U : 0U) << operation;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FaultyFileSystem, FaultFires,
    ::testing::Values(
        // A bin dir whose flush fails after a rename into it worked.
        FaultCase{"FlushOfAFolder", Fault("fsyncdir", EIO),
                  [](const fs::path& bin) {
                    EXPECT_EQ(create_file(bin / "staged", "x"), 0);
                    EXPECT_EQ(error_of(rename((bin / "staged").c_str(), (bin / "service").c_str())), 0);
                    return fsync_folder(bin);
                  }},
        // A folder that may be written and searched, but not opened to read.
        FaultCase{"OpeningAFolder", Fault("opendir", EACCES),
                  [](const fs::path& bin) {
                    EXPECT_EQ(create_file(bin / "staged", "x"), 0);
                    EXPECT_EQ(error_of(rename((bin / "staged").c_str(), (bin / "service").c_str())), 0);
                    EXPECT_EQ(read_file(bin / "service"), "x");
                    return fsync_folder(bin);
                  }},
        FaultCase{"FlushOfAFile", Fault("fsync", EIO),
                  [](const fs::path& bin) {
                    UniqueFd fd;
                    EXPECT_EQ(open_error(bin / "staged", O_WRONLY | O_CREAT, fd), 0);
                    EXPECT_EQ(write(fd.get(), "x", 1), 1);
                    EXPECT_EQ(fsync_folder(bin), 0);
                    return error_of(fsync(fd.get()));
                  }},
        FaultCase{"DataFlushOfAFile", Fault("fsync", EIO),
                  [](const fs::path& bin) {
                    UniqueFd fd;
                    EXPECT_EQ(open_error(bin / "staged", O_WRONLY | O_CREAT, fd), 0);
                    return error_of(fdatasync(fd.get()));
                  }},
        FaultCase{"Rename", Fault("rename", EIO),
                  [](const fs::path& bin) {
                    EXPECT_EQ(create_file(bin / "staged", "x"), 0);
                    const int error = error_of(rename((bin / "staged").c_str(), (bin / "service").c_str()));
                    EXPECT_EQ(read_file(bin / "staged"), "x");
                    EXPECT_FALSE(fs::exists(bin / "service"));
                    return error;
                  }},
        FaultCase{"Write", Fault("write", ENOSPC),
                  [](const fs::path& bin) {
                    UniqueFd fd;
                    EXPECT_EQ(open_error(bin / "staged", O_WRONLY | O_CREAT, fd), 0);
                    return error_of(write(fd.get(), "x", 1));
                  }},
        FaultCase{"LinkIntoAFolder", Fault("link", EMLINK),
                  [](const fs::path& bin) {
                    EXPECT_EQ(create_file(bin / "unnamed", "x"), 0);
                    UniqueFd fd;
                    EXPECT_EQ(open_error(bin / "unnamed", O_RDONLY, fd), 0);
                    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd.get());
                    return error_of(
                        linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, (bin / "staged").c_str(), AT_SYMLINK_FOLLOW));
                  }},
        // What close(2) reports, as a lost write would.
        FaultCase{"Close", Fault("flush", EIO),
                  [](const fs::path& bin) {
                    UniqueFd fd;
                    EXPECT_EQ(open_error(bin / "staged", O_WRONLY | O_CREAT, fd), 0);
                    return fd.close();
                  }}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(FaultyFileSystemTest, FailsOnlyThePathsThatMatch) {
  disk_.fail(Fault("write", ENOSPC).on_paths("*.tmp.*"));
  EXPECT_EQ(create_file(bin_ / "service", "fits"), 0);
  EXPECT_EQ(create_file(bin_ / "service.tmp.1", "does not"), ENOSPC);
  EXPECT_EQ(read_file(backing_bin_ / "service"), "fits");

  // A rename matches on either name.
  disk_.fail(Fault("rename", EIO).on_paths("/bin/service"));
  EXPECT_EQ(error_of(rename((bin_ / "other").c_str(), (bin_ / "another").c_str())), ENOENT);
  EXPECT_EQ(error_of(rename((bin_ / "service.tmp.1").c_str(), (bin_ / "service").c_str())), EIO);
  EXPECT_EQ(error_of(rename((bin_ / "service").c_str(), (bin_ / "moved").c_str())), EIO);
}

TEST_F(FaultyFileSystemTest, LetsTheFirstCallsThroughBeforeItFires) {
  // The flush of the staged file's folder works; the one after the rename does not.
  disk_.fail(Fault("fsyncdir", EIO).on_paths("/bin").after_calls(1));
  EXPECT_EQ(fsync_folder(disk_.path()), 0);
  EXPECT_EQ(fsync_folder(bin_), 0);
  EXPECT_EQ(fsync_folder(bin_), EIO);
  EXPECT_EQ(fsync_folder(bin_), EIO);
  EXPECT_EQ(disk_.count("fsyncdir").calls, 4U);
  EXPECT_EQ(disk_.count("fsyncdir").failed, 2U);
}

TEST_F(FaultyFileSystemTest, SwitchesFaultsWhileMounted) {
  ASSERT_EQ(create_file(bin_ / "staged", "x"), 0);
  disk_.fail(Fault("rename", EXDEV));
  EXPECT_EQ(error_of(rename((bin_ / "staged").c_str(), (bin_ / "service").c_str())), EXDEV);
  disk_.clear_faults();
  EXPECT_EQ(error_of(rename((bin_ / "staged").c_str(), (bin_ / "service").c_str())), 0);
  disk_.reset_counts();
  EXPECT_EQ(disk_.count("rename").calls, 0U);
}

// A disk that fills up mid-download: writes go through until the next one
// would pass the budget, through the page cache and around it alike.
class DiskFillsUp : public FaultyFileSystemTest, public ::testing::WithParamInterface<int> {};

TEST_P(DiskFillsUp, AfterTheBytesItWasGiven) {
  constexpr std::size_t kPiece = std::size_t{256} * 1024;
  disk_.fail(Fault("write", ENOSPC).after_bytes(4 * kPiece + 100));
  UniqueFd fd;
  ASSERT_EQ(open_error(bin_ / "staged", O_WRONLY | O_CREAT | GetParam(), fd), 0);
  // Page-aligned, for O_DIRECT.
  void* piece = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(piece, MAP_FAILED);
  std::vector<int> outcomes;
  for (int i = 0; i < 6; ++i) {
    const ssize_t written = write(fd.get(), piece, kPiece);
    outcomes.push_back(written == static_cast<ssize_t>(kPiece) ? 0 : written < 0 ? errno : -1);
  }
  munmap(piece, kPiece);
  EXPECT_EQ(outcomes, (std::vector<int>{0, 0, 0, 0, ENOSPC, ENOSPC}));
  EXPECT_EQ(fs::file_size(backing_bin_ / "staged"), 4 * kPiece);
}

INSTANTIATE_TEST_SUITE_P(FaultyFileSystem, DiskFillsUp, ::testing::Values(0, O_DIRECT),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::string(param_info.param == 0 ? "Buffered" : "Direct");
                         });

TEST(FaultyFileSystem, UnmountsWithFilesStillOpenOnIt) {
  TempDir dir;
  const fs::path mount_point = dir.path() / "bin";
  UniqueFd left_open;
  {
    FaultyFileSystem disk(mount_point);
    LUMBRA_REQUIRE_FUSE(disk);
    EXPECT_EQ(disk.path(), mount_point);
    EXPECT_TRUE(mounted_faultfs_on(mount_point));
    ASSERT_EQ(open_error(mount_point / "service", O_WRONLY | O_CREAT, left_open), 0);
  }
  EXPECT_FALSE(mounted_faultfs_on(mount_point));
  EXPECT_TRUE(fs::is_empty(mount_point));
  EXPECT_EQ(error_of(write(left_open.get(), "x", 1)), ENOTCONN);
}

// What the mount offers a program, beyond faults.
TEST_F(FaultyFileSystemTest, MakesNoUnnamedFiles) {
  UniqueFd fd;
  EXPECT_EQ(open_error(bin_, O_TMPFILE | O_WRONLY, fd), EOPNOTSUPP);
}

// linkat(2) through /proc/self/fd with AT_SYMLINK_FOLLOW, for a file that
// has a name and for one that no longer has any.
TEST_F(FaultyFileSystemTest, NamesAnOpenFileThroughProcButNotAnUnlinkedOne) {
  const auto link_through_proc = [](const UniqueFd& fd, const fs::path& name) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd.get());
    return error_of(linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW));
  };
  ASSERT_EQ(create_file(bin_ / "named", "x"), 0);
  UniqueFd named;
  ASSERT_EQ(open_error(bin_ / "named", O_RDONLY, named), 0);
  EXPECT_EQ(link_through_proc(named, bin_ / "second name"), 0);
  EXPECT_EQ(read_file(backing_bin_ / "second name"), "x");
  EXPECT_EQ(disk_.count("link").calls, 1U);

  UniqueFd unlinked;
  ASSERT_EQ(open_error(bin_ / "unlinked", O_WRONLY | O_CREAT, unlinked), 0);
  ASSERT_EQ(error_of(unlink((bin_ / "unlinked").c_str())), 0);
  EXPECT_EQ(link_through_proc(unlinked, bin_ / "revived"), ENOENT);
  EXPECT_EQ(disk_.count("link").calls, 1U);
}

TEST_F(FaultyFileSystemTest, TakesDirectIoAndFlushesAFolderOpenedToRead) {
  UniqueFd file;
  ASSERT_EQ(open_error(bin_ / "staged", O_WRONLY | O_CREAT, file), 0);
  const int flags = fcntl(file.get(), F_GETFL);
  EXPECT_EQ(error_of(fcntl(file.get(), F_SETFL, flags | O_DIRECT)), 0);
  EXPECT_NE(fcntl(file.get(), F_GETFL) & O_DIRECT, 0);

  EXPECT_EQ(fsync_folder(bin_), 0);
  EXPECT_EQ(disk_.count("fsyncdir").calls, 1U);
}

TEST_F(FaultyFileSystemTest, LocksAFolderWithinTheKernel) {
  UniqueFd first;
  UniqueFd second;
  ASSERT_EQ(open_error(bin_, O_RDONLY | O_DIRECTORY, first), 0);
  ASSERT_EQ(open_error(bin_, O_RDONLY | O_DIRECTORY, second), 0);
  EXPECT_EQ(error_of(flock(first.get(), LOCK_EX | LOCK_NB)), 0);
  EXPECT_EQ(error_of(flock(second.get(), LOCK_EX | LOCK_NB)), EWOULDBLOCK);
  // Opening the folder to lock it is a call the mount can fail, though.
  disk_.fail(Fault("opendir", EACCES));
  UniqueFd third;
  EXPECT_EQ(open_error(bin_, O_RDONLY | O_DIRECTORY, third), EACCES);
}

TEST_F(FaultyFileSystemTest, ReportsTheBackingDisksSpaceAsFuse) {
  struct statfs mount {};
  struct statfs backing {};
  ASSERT_EQ(statfs(bin_.c_str(), &mount), 0);
  ASSERT_EQ(statfs(backing_bin_.c_str(), &backing), 0);
  EXPECT_EQ(mount.f_type, 0x65735546);  // FUSE_SUPER_MAGIC
  EXPECT_EQ(mount.f_blocks, backing.f_blocks);
  EXPECT_EQ(mount.f_bsize, backing.f_bsize);
  EXPECT_EQ(disk_.count("statfs").calls, 1U);
}

}  // namespace
}  // namespace lumbra::testing
