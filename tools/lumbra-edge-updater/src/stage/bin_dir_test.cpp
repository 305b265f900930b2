#include "stage/bin_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness/process.hpp"

namespace lumbra {
namespace {

using testing::TempDir;

TEST(BinDir, ExactlyAsSetOrTheDefault) {
  EXPECT_EQ(resolve_bin_dir(std::nullopt), "/data/brightloom/bin");
  EXPECT_EQ(resolve_bin_dir(" /srv/bin/ "), " /srv/bin/ ");
  EXPECT_EQ(resolve_bin_dir(""), "");
}

TEST(BinDir, CreatesMissingParentsWithTheUmask) {
  TempDir dir;
  const std::string bin_dir = (dir.path() / "a" / "b" / "c").string() + "/";
  const mode_t old_mask = umask(027);
  const Status created = create_bin_dir(bin_dir);
  umask(old_mask);
  ASSERT_TRUE(created) << created.error().report();
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "a" / "b" / "c").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750U);
  EXPECT_TRUE(create_bin_dir(bin_dir)) << "an existing directory is fine";
  EXPECT_TRUE(create_bin_dir("")) << "the empty path needs nothing";
}

TEST(BinDir, ARegularFileInTheWayFails) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  const std::string in_place = (dir.path() / "file").string();
  const Status exists = create_bin_dir(in_place);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().report(), "Failed to create bin dir " + in_place + ": File exists");

  const std::string below = in_place + "/bin";
  const Status not_dir = create_bin_dir(below);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().report(), "Failed to create bin dir " + below + ": Not a directory");
}

}  // namespace
}  // namespace lumbra
