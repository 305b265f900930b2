#include "stage/staging.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "harness/process.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::entries_of;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Whether this process holds an unnamed file (O_TMPFILE) made in `dir`: the
// kernel names it "{dir}/#{inode} (deleted)".
bool holds_unnamed_file_in(const fs::path& dir) {
  const std::string prefix = fs::canonical(dir).string() + "/#";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(prefix) && target.string().ends_with(" (deleted)")) return true;
  }
  return false;
}

// Sets the process umask for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// Hands `body` to the staging file in pieces of `piece` bytes, as the HTTP
// client does.
void feed(StagingFile& staging, std::string_view body, std::size_t piece = 16384) {
  for (std::size_t offset = 0; offset < body.size(); offset += piece) {
    ASSERT_TRUE(staging.take(body.substr(offset, piece)));
  }
}

std::string firmware_body(std::size_t size) {
  std::string body =
      "\x7f"
      "ELF";
  for (std::size_t i = 0; body.size() < size; ++i) body.push_back(static_cast<char>(i * 7 % 251));
  return body;
}

TEST(Staging, WritesAnExecutableFileReplacingWhateverWasThere) {
  const ScopedUmask mask(077);
  // Many of the writer's 512 KiB buffers, and a tail shorter than a block.
  const std::string body = firmware_body((std::size_t{9} << 20) + 123);
  struct Case {
    std::string what;
    void (*prepare)(const fs::path& staged, const fs::path& dir);
  };
  const Case cases[] = {
      {"nothing", [](const auto&, const auto&) {}},
      {"a longer leftover",
       [](const auto& staged, const auto&) { write_file(staged, std::string(100000, 'x'), 0755); }},
      {"a read-only leftover", [](const auto& staged, const auto&) { write_file(staged, "old", 0444); }},
      {"a link to another file",
       [](const auto& staged, const auto& dir) {
         write_file(dir / "target", "keep me");
         fs::create_symlink(dir / "target", staged);
       }},
      {"a dangling link", [](const auto& staged, const auto& dir) { fs::create_symlink(dir / "elsewhere", staged); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto staged = dir.path() / "mosaic-host.tmp.1700000000000";
    c.prepare(staged, dir.path());
    const auto staging = open_staging_file(dir.path().string(), (dir.path() / "mosaic-host.part.1").string());
    feed(*staging, body);
    EXPECT_TRUE(holds_unnamed_file_in(dir.path())) << "the body must stream to disk";
    const Status placed = staging->place_at(staged.string());
    ASSERT_TRUE(placed) << placed.error().report();
    EXPECT_TRUE(read_file(staged) == body);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staged))) << "a file of its own, not a link";
    EXPECT_EQ(mode_of(staged), 0755U) << "executable whatever the umask";
    if (fs::exists(dir.path() / "target")) {
      EXPECT_EQ(read_file(dir.path() / "target"), "keep me");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere")) << "written through a dangling link";
  }
}

TEST(Staging, NothingIsNamedBeforeTheBodyIsPlaced) {
  TempDir dir;
  {
    const auto staging = open_staging_file(dir.path().string(), (dir.path() / "keelhub.part.3").string());
    feed(*staging, firmware_body(100000));
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{}) << "named while downloading";
  }
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{}) << "left behind by a download that was not placed";
}

TEST(Staging, ReportsTheOperatingSystemErrorUnderTheStagedPath) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  const std::string staged = missing + "/keelhub.tmp.5";
  const auto staging = open_staging_file(missing, missing + "/keelhub.part.5");
  feed(*staging, firmware_body(10));
  const Status placed = staging->place_at(staged);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().report(), "write staging " + staged + ": " + std::strerror(ENOENT));
}

// A file size limit makes writes fail part-way, as a full disk does. The
// body is refused at once, so the download stops there, with the failure
// as the reason; nothing is left behind.
TEST(Staging, RefusesTheBodyOnceAWriteFails) {
  TempDir dir;
  const std::string staged = (dir.path() / "path-planner.tmp.7").string();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto saved_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096 * 3;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto staging = open_staging_file(dir.path().string(), staged + ".part");
  const std::string body = firmware_body(std::size_t{4} << 20);
  std::size_t offset = 0;
  while (offset < body.size() && staging->take(std::string_view(body).substr(offset, 16384))) offset += 16384;
  const Status refused = staging->refused(staged);
  const Status placed = staging->place_at(staged);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);

  EXPECT_LT(offset, body.size()) << "the whole body was taken after its write failed";
  const std::string report = "write staging " + staged + ": " + std::strerror(EFBIG);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(), report);
  EXPECT_EQ(staging->refusal(), std::strerror(EFBIG));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().report(), report);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
}

// A body whose announced length cannot fit in the space the file system
// leaves is refused before any of it arrives, as a full disk; one that fits
// has its room reserved before its first byte.
TEST(Staging, ReservesTheAnnouncedLengthOrRefusesIt) {
  TempDir dir;
  const std::string staged = (dir.path() / "mosaic-host.tmp.9").string();
  {
    const auto staging = open_staging_file(dir.path().string(), staged + ".part");
    EXPECT_FALSE(staging->expect_length(std::uint64_t{1} << 50));
    EXPECT_EQ(staging->refusal(), std::strerror(ENOSPC));
    const Status refused = staging->refused(staged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().report(), "write staging " + staged + ": " + std::strerror(ENOSPC));
    EXPECT_FALSE(staging->place_at(staged));
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
  }

  const std::size_t length = std::size_t{3} << 20;
  const auto staging = open_staging_file(dir.path().string(), staged + ".part");
  ASSERT_TRUE(staging->expect_length(length));
  EXPECT_TRUE(staging->refused(staged));
  struct stat status {};
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with(fs::canonical(dir.path()).string() + "/#") && ::stat(entry.path().c_str(), &status) == 0) {
      found = true;
    }
  }
  ASSERT_TRUE(found) << "no unnamed file in the bin dir";
  EXPECT_GE(static_cast<std::uint64_t>(status.st_blocks) * 512, length) << "the room is not reserved";
  EXPECT_EQ(status.st_size, 0) << "the reservation must not make the body longer";
  const std::string body = firmware_body(length);
  feed(*staging, body);
  ASSERT_TRUE(staging->place_at(staged));
  EXPECT_TRUE(read_file(staged) == body);
}

}  // namespace
}  // namespace lumbra
