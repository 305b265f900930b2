#include "run/update_one_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/captured_output.hpp"
#include "harness/process.hpp"
#include "harness/scoped_env.hpp"

namespace lumbra {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(RunUpdate, EarlyFailuresTouchNothingAndWriteNoProgress) {
  TempDir dir;
  const std::string bin_dir = (dir.path() / "bin").string();
  ScopedEnv env;
  env.set("BRIGHTLOOM_BIN_DIR", bin_dir).unset("LUMBRA_FIRMWARE_BASE_URL");

  struct Case {
    std::string name;
    std::optional<std::string> base_url;
    std::string report;
  };
  const Case cases[] = {
      {"Mosaic-Host", std::nullopt,
       "Unsupported binary 'Mosaic-Host'. Allowed: keelhub, lumbra-finder, lumbra-waygate-daemon, mosaic-host, "
       "mosaic-warmer, path-planner"},
      {"mosaic-host", "http://mirror.example/", "base_url must use https://"},
  };
  for (const auto& c : cases) {
    std::string out;
    Status status;
    {
      testing::CapturedOutput captured;
      BinDirLocks locks;
      status = run_update(c.name, c.base_url, *progress_reporter_for(true), locks);
      out = captured.out();
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().report(), c.report);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::filesystem::exists(bin_dir)) << "nothing may be created before the base URL is accepted";
  }
}

}  // namespace
}  // namespace lumbra
