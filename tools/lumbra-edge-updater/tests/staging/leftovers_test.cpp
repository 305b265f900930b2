// What failed runs and power cuts leave in the bin dir (staged, partial and
// kept files) is removed by the next run for the same target, so repeated
// failures cannot fill the disk, except what keelhub's queued job may still
// need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/update_sandbox.hpp"
#include "stage/staged_path.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;
using Leftovers = UpdateSandbox;

// Staged files that failed runs left behind are removed by the next run for
// the same target, so repeated failures cannot fill the disk; keelhub's kept
// binaries are kept while a queued job may still need them, its staged files
// go once a later one is staged, and a partial one never stays.
TEST_F(Leftovers, ALaterRunRemovesTheTargetsLeftoverStagedFiles) {
  prepare_update("mosaic-host");
  prepare_update("keelhub");
  const std::uint64_t now = staging_suffix();
  const std::string young_keelhub = "keelhub.tmp." + std::to_string(now - 1000);
  const std::string old_keelhub = "keelhub.tmp." + std::to_string(now - 3 * 3'600'000);
  // keelhub's job keeps the old binary under this name; a power cut can
  // leave it, young or old.
  const std::string young_kept = "keelhub.kept." + std::to_string(now - 1000);
  const std::string old_kept = "keelhub.kept." + std::to_string(now - 3 * 3'600'000);
  // Written and flushed under this name before it is staged, where the bin
  // dir cannot make an unnamed file: a power cut can leave it part-written.
  const std::string young_partial = "keelhub.part." + std::to_string(now - 1000);
  const std::vector<std::string> others = {"mosaic-hostile.tmp.1", "mosaic-host.tmp.x1", "path-planner.tmp.1",
                                           "keelhub.kept.x1"};
  for (const std::string& name :
       {std::string("mosaic-host.tmp.1"), std::string("mosaic-host.tmp.") + std::to_string(now), young_keelhub,
        old_keelhub, young_kept, old_kept, young_partial, std::string("mosaic-host.kept.1"),
        std::string("mosaic-host.part.1")}) {
    write_file(bin_dir() / name, "leftover");
  }
  for (const std::string& name : others) write_file(bin_dir() / name, "not ours to take");
  FirmwareServer server(www_);

  const auto result =
      run_process(tool_under_test_path(), {"--binary", "mosaic-host,keelhub"}, options(env(server.base_url())));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> left = staged_files();
  std::sort(left.begin(), left.end());
  // Every earlier staged keelhub goes, the young one too: this run stages a
  // later build, and the young one's job then finds nothing to install.
  ASSERT_EQ(left.size(), others.size() - 1 + 1) << "only the new keelhub staged file";
  EXPECT_TRUE(std::find(left.begin(), left.end(), young_keelhub) == left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), old_keelhub) == left.end());
  EXPECT_TRUE(fs::exists(bin_dir() / young_kept)) << "a job that may still run needs it";
  EXPECT_FALSE(fs::exists(bin_dir() / old_kept));
  EXPECT_FALSE(fs::exists(bin_dir() / "mosaic-host.kept.1"));
  EXPECT_FALSE(fs::exists(bin_dir() / young_partial)) << "no job installs a partial staged file";
  EXPECT_FALSE(fs::exists(bin_dir() / "mosaic-host.part.1"));
  for (const std::string& name : others) EXPECT_EQ(read_file(bin_dir() / name), "not ours to take");
}

}  // namespace
}  // namespace lumbra::testing
