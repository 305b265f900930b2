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

}  // namespace
}  // namespace lumbra
