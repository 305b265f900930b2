#include "staging.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "page_aligned.hpp"
#include "support/process.hpp"

namespace lumbra {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0);
  return status.st_mode;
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

TEST(Staging, WritesAnExecutableFileReplacingWhateverWasThere) {
  const std::string body = std::string("\x7f") + "ELF" + std::string(70000, '\0') + "end";
  struct Case {
    std::string what;
    void (*prepare)(const std::filesystem::path& staged, const std::filesystem::path& dir);
  };
  const Case cases[] = {
      {"nothing", [](const auto&, const auto&) {}},
      {"a longer leftover",
       [](const auto& staged, const auto&) { write_file(staged, std::string(100000, 'x'), 0755); }},
      {"a read-only leftover", [](const auto& staged, const auto&) { write_file(staged, "old", 0444); }},
      {"a link to another file",
       [](const auto& staged, const auto& dir) {
         write_file(dir / "target", "keep me");
         std::filesystem::create_symlink(dir / "target", staged);
       }},
  };
  // keelhub's job renames the staged file into place as it is: its final
  // mode must not depend on the umask of whoever started us.
  for (const mode_t umask_value : std::initializer_list<mode_t>{022, 077, 0}) {
    const ScopedUmask mask(umask_value);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + ", umask " + std::to_string(umask_value));
      TempDir dir;
      const auto staged = dir.path() / "mosaic-host.tmp.1700000000000";
      c.prepare(staged, dir.path());
      const Status written = write_staged_file(staged.string(), body);
      ASSERT_TRUE(written) << written.error().report();
      EXPECT_EQ(read_file(staged), body);
      EXPECT_EQ(mode_of(staged), S_IFREG | 0755);
      if (std::filesystem::exists(dir.path() / "target")) {
        EXPECT_EQ(read_file(dir.path() / "target"), "keep me");
      }
    }
  }
}

// A large page-aligned body goes to the disk around the page cache where the
// file system allows; the file must hold the same bytes, odd tail included.
TEST(Staging, WritesLargeAlignedBodiesWhole) {
  PageAlignedBytes body;
  for (std::size_t i = 0; body.size() < (std::size_t{3} << 20) + 123; ++i)
    body.push_back(static_cast<char>(i * 7 % 251));
  TempDir dir;
  const auto staged = dir.path() / "keelhub.tmp.9";
  write_file(staged, "leftover");
  const Status written = write_staged_file(staged.string(), body);
  ASSERT_TRUE(written) << written.error().report();
  EXPECT_TRUE(read_file(staged) == std::string_view(body));
}

TEST(Staging, ReportsTheOperatingSystemErrorUnderTheStagedPath) {
  TempDir dir;
  const std::string staged = (dir.path() / "missing" / "keelhub.tmp.5").string();
  const Status written = write_staged_file(staged,
                                           "\x7f"
                                           "ELF");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().report(), "write staging " + staged + ": " + std::strerror(ENOENT));
}

// A file size limit makes writes fail part-way, as a full disk does, for
// bodies written through the page cache and around it alike.
TEST(Staging, RemovesAPartlyWrittenFile) {
  const std::string buffered(100000, 'x');
  PageAlignedBytes direct(std::size_t{2} << 20, 'y');
  for (const std::string_view body : {std::string_view(buffered), std::string_view(direct)}) {
    SCOPED_TRACE(body.size());
    TempDir dir;
    const std::string staged = (dir.path() / "path-planner.tmp.7").string();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto saved_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096 * 3;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Status written = write_staged_file(staged, body);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().report(), "write staging " + staged + ": " + std::strerror(EFBIG));
    EXPECT_FALSE(std::filesystem::exists(staged));
  }
}

}  // namespace
}  // namespace lumbra
