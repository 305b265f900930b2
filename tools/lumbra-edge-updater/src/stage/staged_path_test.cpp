#include "stage/staged_path.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(StagingSuffix, MillisecondsSinceEpochAndZeroBefore) {
  using std::chrono::system_clock;
  const auto at = [](std::int64_t ns) { return system_clock::time_point(std::chrono::nanoseconds(ns)); };
  EXPECT_EQ(staging_suffix(at(0)), 0U);
  EXPECT_EQ(staging_suffix(at(1'765'000'000'123'999'999)), 1'765'000'000'123U);
  EXPECT_EQ(staging_suffix(at(-1'000'000'000)), 0U);
  EXPECT_EQ(staging_suffix(at(-1)), 0U);
}

TEST(StagedFilePath, NameDotTmpDotSuffixInTheBinDir) {
  EXPECT_EQ(staged_file_path("/data/bin", "mosaic-host", 1765791234567U), "/data/bin/mosaic-host.tmp.1765791234567");
  EXPECT_EQ(staged_file_path("", "keelhub", 0), "keelhub.tmp.0");
}

TEST(KeptBinaryPath, TheStagedFilesFolderAndSuffix) {
  EXPECT_EQ(kept_binary_path("/data/bin/keelhub.tmp.1765791234567"), "/data/bin/keelhub.kept.1765791234567");
  EXPECT_EQ(kept_binary_path("/data/x.tmp.y/keelhub.tmp.5"), "/data/x.tmp.y/keelhub.kept.5");
  EXPECT_EQ(kept_binary_path("keelhub.tmp.0"), "keelhub.kept.0");
  EXPECT_EQ(partial_staged_path("/data/x.tmp.y/mosaic-host.tmp.5"), "/data/x.tmp.y/mosaic-host.part.5");
}

}  // namespace
}  // namespace lumbra
