// How long a run keeps keelhub's staged file and kept binary: as long as its
// job may still need them, to the second. Built twice: into the test program
// with the test build's settings, and into one with the shipped build's, so
// that the shipped lifetime is checked in its own units too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/build_config.hpp"
#include "harness/captured_output.hpp"
#include "harness/process.hpp"
#include "harness/sandbox.hpp"
#include "harness/scoped_env.hpp"
#include "harness/servers.hpp"
#include "install/self_update.hpp"
#include "progress/reporter.hpp"
#include "run/update_one_target.hpp"
#include "stage/bin_dir_lock.hpp"
#include "stage/staged_path.hpp"

namespace lumbra {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The job may wait for the longest run, five targets each with its two
// download limits, before it needs the staged file; and nothing it does
// takes hours beyond that. A slip of a factor of 1000 (seconds counted as
// milliseconds, or the other way) falls outside, whatever the limits: with
// the shipped 600 s limits, between 100 minutes and 3 h 40 min.
TEST(LeftoverAge, TheJobsLifetimeCoversTheLongestRunAndNoMoreThanHoursBeyond) {
  const auto limit = build_config::http_time_limit();
  const auto lifetime = self_update_job_lifetime();
  RecordProperty("job_lifetime_seconds", std::to_string(std::chrono::duration_cast<seconds>(lifetime).count()));
  EXPECT_GE(lifetime, 5 * 2 * limit);
  EXPECT_LE(lifetime, 5 * 2 * limit + hours(2));
}

// Runs the update of `name` in a bin dir holding `leftovers`, against a port
// where nothing listens: the run cleans the bin dir before its download fails.
// The names left afterwards.
std::vector<std::string> left_after_a_run(const std::string& name, const std::vector<std::string>& leftovers) {
  testing::Sandbox sandbox;
  std::filesystem::create_directories(sandbox.bin_dir());
  for (const auto& file : leftovers) testing::write_file(sandbox.bin_dir() / file, "leftover");
  const testing::ScopedEnv env(sandbox.environment());
  const std::string base = "https://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/fw/";
  {
    const testing::CapturedOutput quiet;
    BinDirLocks locks;
    const Status status = run_update(name, base, *progress_reporter_for(false), locks);
    EXPECT_FALSE(status) << "the download must fail: nothing listens";
  }
  return testing::entries_of(sandbox.bin_dir());
}

std::string named(const char* kind, std::uint64_t suffix) {
  return std::string("keelhub.") + kind + "." + std::to_string(suffix);
}

// The run reads the clock a little after the test: the edges lie a second
// inside and outside the lifetime, and no run takes that long to start.
TEST(LeftoverAge, KeelhubsLeftoversStayForTheJobsLifetimeAndGoASecondAfter) {
  const auto lifetime = static_cast<std::uint64_t>(self_update_job_lifetime().count());
  const std::uint64_t now = staging_suffix();
  ASSERT_GT(now, lifetime + 1000) << "the clock is not set";
  const std::uint64_t just_young = now - lifetime + 1000;
  const std::uint64_t just_old = now - lifetime - 1000;
  const std::uint64_t from_the_future = now + 3'600'000;  // the clock was set back since

  std::vector<std::string> expected;
  for (const char* kind : {"tmp", "kept"}) {
    expected.push_back(named(kind, just_young));
    expected.push_back(named(kind, from_the_future));
  }
  std::vector<std::string> leftovers = expected;
  for (const char* kind : {"tmp", "kept"}) leftovers.push_back(named(kind, just_old));
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(left_after_a_run("keelhub", leftovers), expected);
}

// No job installs another target, so its leftovers go at once, young or
// from the future.
TEST(LeftoverAge, OtherTargetsLeftoversGoWhateverTheirAge) {
  const std::uint64_t now = staging_suffix();
  const std::vector<std::string> leftovers = {
      "mosaic-host.tmp." + std::to_string(now - 1000), "mosaic-host.tmp." + std::to_string(now + 3'600'000),
      "mosaic-host.kept." + std::to_string(now - 1000), "keelhub.tmp." + std::to_string(now - 1000)};
  EXPECT_EQ(left_after_a_run("mosaic-host", leftovers), std::vector<std::string>{leftovers.back()});
}

}  // namespace
}  // namespace lumbra
