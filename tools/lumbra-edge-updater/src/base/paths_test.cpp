#include "base/paths.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(Paths, JoinByThePosixRule) {
  EXPECT_EQ(join_path("", "mosaic-host"), "mosaic-host");
  EXPECT_EQ(join_path("/data/bin/", "mosaic-host"), "/data/bin/mosaic-host");
  EXPECT_EQ(join_path("/data/bin", "mosaic-host"), "/data/bin/mosaic-host");
  EXPECT_EQ(join_path("/", "x"), "/x");
}

TEST(Paths, TheEmptyFolderIsTheWorkingDirectory) {
  EXPECT_EQ(folder_to_open(""), ".");
  EXPECT_EQ(folder_to_open("bin"), "bin");
  EXPECT_EQ(folder_to_open("/data/bin/"), "/data/bin/");
}

}  // namespace
}  // namespace lumbra
