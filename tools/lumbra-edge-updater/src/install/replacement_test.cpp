#include "install/replacement.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness/process.hpp"
#include "harness/replacement_stage.hpp"
#include "harness/scoped_env.hpp"
#include "harness/standins.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::Calls;
using testing::kNewBinary;
using testing::kOldBinary;
using testing::mode_of;
using testing::ReplacementStage;

TEST_F(ReplacementStage, ReplacesEachKindOfServiceBinary) {
  struct Case {
    const char* name;
    const char* unit;  // null: no unit of its own
  };
  const Case cases[] = {
      {"mosaic-host", "mosaic-host.service"},
      {"lumbra-finder", "lumbra-finder.service"},
      {"lumbra-waygate-daemon", "lumbra-waygate.service"},
      {"mosaic-warmer", nullptr},
      {"path-planner", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(installed(c.name), kOldBinary, 0700);
    const auto calls_before = calls().size();

    const auto run = replace(c.name);
    ASSERT_TRUE(run.status.has_value()) << run.status.error().report();

    const std::string install_line = "Installing " + staged(c.name) + " -> " + installed(c.name) + "\n";
    const std::string done_line = std::string("lumbra-edge-updater: '") + c.name + "' updated successfully\n";
    Calls expected_calls;
    if (c.unit) {
      EXPECT_EQ(run.out, std::string("systemctl stop ") + c.unit + "\n" + install_line + "systemctl start " + c.unit +
                             "\n" + done_line);
      expected_calls = {{"systemctl", "stop", c.unit}, {"systemctl", "start", c.unit}};
    } else {
      EXPECT_EQ(run.out, "No systemd unit for this binary; replacing file only\n" + install_line + done_line);
    }
    const auto all = calls();
    EXPECT_EQ(Calls(all.begin() + static_cast<std::ptrdiff_t>(calls_before), all.end()), expected_calls);
    EXPECT_EQ(testing::read_file(installed(c.name)), kNewBinary);
    EXPECT_EQ(mode_of(installed(c.name)), 0755);
    EXPECT_FALSE(fs::exists(staged(c.name)));
  }
}

TEST_F(ReplacementStage, WritesOneEventPerStepInJsonLinesMode) {
  const auto with_unit = replace("lumbra-waygate-daemon", true);
  ASSERT_TRUE(with_unit.status.has_value()) << with_unit.status.error().report();
  const std::string waygate_move = staged("lumbra-waygate-daemon") + " -> " + installed("lumbra-waygate-daemon");
  EXPECT_EQ(with_unit.out,
            "{\"binary\":\"lumbra-waygate-daemon\",\"message\":\"Stopping lumbra-waygate.service\","
            "\"phase\":\"systemd_stop\",\"ty\":\"phase\"}\n"
            "{\"binary\":\"lumbra-waygate-daemon\",\"message\":\"Install " +
                waygate_move +
                "\",\"phase\":\"install\",\"ty\":\"phase\"}\n"
                "{\"binary\":\"lumbra-waygate-daemon\",\"message\":\"Starting lumbra-waygate.service\","
                "\"phase\":\"systemd_start\",\"ty\":\"phase\"}\n"
                "{\"binary\":\"lumbra-waygate-daemon\",\"message\":\"'lumbra-waygate-daemon' updated successfully\","
                "\"phase\":\"done_target\",\"ty\":\"phase\"}\n");

  const auto without_unit = replace("path-planner", true);
  ASSERT_TRUE(without_unit.status.has_value()) << without_unit.status.error().report();
  EXPECT_EQ(without_unit.out,
            "{\"binary\":\"path-planner\",\"message\":\"No systemd unit; replacing binary file only\","
            "\"phase\":\"install\",\"ty\":\"phase\"}\n"
            "{\"binary\":\"path-planner\",\"message\":\"Install " +
                staged("path-planner") + " -> " + installed("path-planner") +
                "\",\"phase\":\"install\",\"ty\":\"phase\"}\n"
                "{\"binary\":\"path-planner\",\"message\":\"'path-planner' updated successfully\","
                "\"phase\":\"done_target\",\"ty\":\"phase\"}\n");
}

TEST_F(ReplacementStage, FailedStopDeletesTheStagedFileAndInstallsNothing) {
  struct Case {
    const char* stderr_text;
    int exit_code;
    const char* signal;
    std::string status;
  };
  const Case cases[] = {
      {"Failed to stop mosaic-host.service: Access denied\n", 5, "", "exit status: 5"},
      {"", 0, "KILL", "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::write_file(installed("mosaic-host"), kOldBinary, 0755);
    fail({"systemctl stop", c.stderr_text, c.exit_code, c.signal});

    const auto run = replace("mosaic-host");
    ASSERT_FALSE(run.status.has_value());
    EXPECT_EQ(run.status.error().report(),
              "systemctl stop mosaic-host.service failed: " + c.status + " " + c.stderr_text);
    EXPECT_EQ(run.out, "systemctl stop mosaic-host.service\n");
    EXPECT_FALSE(fs::exists(staged("mosaic-host")));
    EXPECT_EQ(testing::read_file(installed("mosaic-host")), kOldBinary);
  }
}

TEST_F(ReplacementStage, SystemctlMissingFromPathLeavesEverythingInPlace) {
  hide_programs();
  testing::write_file(installed("lumbra-finder"), kOldBinary, 0755);

  const auto run = replace("lumbra-finder");
  ASSERT_FALSE(run.status.has_value());
  EXPECT_EQ(run.status.error().report(), std::string("systemctl stop lumbra-finder.service: ") + std::strerror(ENOENT));
  EXPECT_EQ(run.out, "systemctl stop lumbra-finder.service\n");
  EXPECT_EQ(testing::read_file(staged("lumbra-finder")), kNewBinary);
  EXPECT_EQ(testing::read_file(installed("lumbra-finder")), kOldBinary);
}

TEST_F(ReplacementStage, FailedStartLeavesTheNewBinaryInstalled) {
  fail({"systemctl start", "Job for mosaic-host.service failed.\nSee \"journalctl -xeu\" for details.\n", 1});
  testing::write_file(installed("mosaic-host"), kOldBinary, 0600);

  const auto run = replace("mosaic-host");
  ASSERT_FALSE(run.status.has_value());
  EXPECT_EQ(run.status.error().report(),
            "systemctl start mosaic-host.service failed: exit status: 1 Job for mosaic-host.service failed.\n"
            "See \"journalctl -xeu\" for details.\n");
  EXPECT_EQ(run.out, "systemctl stop mosaic-host.service\nInstalling " + staged("mosaic-host") + " -> " +
                         installed("mosaic-host") + "\nsystemctl start mosaic-host.service\n");
  EXPECT_EQ(testing::read_file(installed("mosaic-host")), kNewBinary);
  EXPECT_EQ(mode_of(installed("mosaic-host")), 0755);
  EXPECT_FALSE(fs::exists(staged("mosaic-host")));
}

// The rename failed after the stop, so the old binary is still installed:
// the unit is started again on it, and the rename's error is reported all
// the same; a start that fails as well is said after it.
TEST_F(ReplacementStage, FailedRenameStartsTheUnitAgainOnItsOldBinary) {
  struct Case {
    const char* start_stderr;  // null: the start succeeds
    std::string after_rename_error;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"Job for mosaic-host.service failed.\n",
       ": mosaic-host.service was not started again: systemctl start mosaic-host.service failed: exit status: 1 Job "
       "for mosaic-host.service failed.\n"},
  };
  // A folder where the binary should be: rename(2) cannot put a file over it.
  fs::create_directories(fs::path(installed("mosaic-host")) / "not-empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_stderr ? "the start fails too" : "the start succeeds");
    standins().clear();
    reset_environment();
    if (c.start_stderr) fail({"systemctl start", c.start_stderr, 1});

    const auto run = replace("mosaic-host");
    ASSERT_FALSE(run.status.has_value());
    EXPECT_EQ(run.status.error().report(), "rename " + staged("mosaic-host") + " -> " + installed("mosaic-host") +
                                               ": " + std::strerror(EISDIR) + c.after_rename_error);
    EXPECT_EQ(calls(),
              (Calls{{"systemctl", "stop", "mosaic-host.service"}, {"systemctl", "start", "mosaic-host.service"}}));
    EXPECT_EQ(run.out, "systemctl stop mosaic-host.service\nInstalling " + staged("mosaic-host") + " -> " +
                           installed("mosaic-host") + "\nsystemctl start mosaic-host.service\n");
    EXPECT_EQ(testing::read_file(staged("mosaic-host")), kNewBinary);
    EXPECT_TRUE(fs::is_directory(fs::path(installed("mosaic-host")) / "not-empty"));
  }
}

TEST_F(ReplacementStage, ReplacesASymbolicLinkItselfAndCreatesAMissingBinary) {
  const fs::path elsewhere = root() / "elsewhere";
  testing::write_file(elsewhere, kOldBinary, 0600);
  fs::create_symlink(elsewhere, installed("lumbra-finder"));

  const auto linked = replace("lumbra-finder");
  ASSERT_TRUE(linked.status.has_value()) << linked.status.error().report();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed("lumbra-finder"))));
  EXPECT_EQ(mode_of(installed("lumbra-finder")), 0755);
  EXPECT_EQ(testing::read_file(elsewhere), kOldBinary);
  EXPECT_EQ(mode_of(elsewhere), 0600);

  const auto missing = replace("mosaic-host");
  ASSERT_TRUE(missing.status.has_value()) << missing.status.error().report();
  EXPECT_EQ(testing::read_file(installed("mosaic-host")), kNewBinary);
  EXPECT_EQ(mode_of(installed("mosaic-host")), 0755);
  EXPECT_EQ(calls(), (Calls{{"systemctl", "stop", "lumbra-finder.service"},
                            {"systemctl", "start", "lumbra-finder.service"},
                            {"systemctl", "stop", "mosaic-host.service"},
                            {"systemctl", "start", "mosaic-host.service"}}));
}

TEST_F(ReplacementStage, ShowsPathsThatAreNotUtf8WithReplacementCharacters) {
  use_bin_dir(root() / "caf\xff");
  fs::create_directories(bin_dir());
  const std::string shown_bin = root().string() + "/caf\xEF\xBF\xBD";

  const auto run = replace("mosaic-warmer");
  ASSERT_TRUE(run.status.has_value()) << run.status.error().report();
  EXPECT_EQ(run.out, "No systemd unit for this binary; replacing file only\nInstalling " + shown_bin +
                         "/mosaic-warmer.tmp.1765791234567 -> " + shown_bin +
                         "/mosaic-warmer\nlumbra-edge-updater: 'mosaic-warmer' updated successfully\n");
  EXPECT_EQ(testing::read_file(bin_dir() / "mosaic-warmer"), kNewBinary);
}

TEST(ChmodBits, FollowsLinksAndNamesTheMissingPath) {
  const testing::TempDir temp;
  const fs::path target = temp.path() / "target";
  testing::write_file(target, "x", 0600);
  fs::create_symlink(target, temp.path() / "link");
  ASSERT_TRUE(chmod_bits((temp.path() / "link").string()).has_value());
  EXPECT_EQ(mode_of(target), 0755);

  const std::string missing = (temp.path() / "missing").string();
  const auto status = chmod_bits(missing);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().report(), "metadata " + missing + ": " + std::strerror(ENOENT));
}

// Whether this process holds, by a descriptor, a file that was at `path` and
// has since lost its name: the binary a rename replaced, not yet freed.
bool holds_replaced_file(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == path + " (deleted)") return true;
  }
  return false;
}

// Freeing a large old binary's blocks takes a while; the target is reported
// done before that, with its unit already started.
TEST_F(ReplacementStage, ReportsTheTargetDoneBeforeTheReplacedBinaryIsFreed) {
  class WatchAtDone final : public ProgressReporter {
   public:
    explicit WatchAtDone(std::string installed) : installed_(std::move(installed)) {}
    void say_progress(const ProgressEvent& event) override {
      if (std::holds_alternative<progress::TargetDone>(event)) held_at_done = holds_replaced_file(installed_);
    }
    std::optional<bool> held_at_done;

   private:
    std::string installed_;
  };
  for (const char* name : {"mosaic-host", "mosaic-warmer"}) {
    SCOPED_TRACE(name);
    testing::write_file(installed(name), kOldBinary, 0755);
    testing::write_file(staged(name), kNewBinary);
    WatchAtDone watch(installed(name));
    Status status;
    {
      const testing::ScopedEnv as_the_tool_runs(environment());
      status = replace_installed_binary(*find_supported_target(name), staged(name), installed(name), watch);
    }
    ASSERT_TRUE(status.has_value()) << status.error().report();
    EXPECT_EQ(watch.held_at_done, std::optional<bool>(true)) << "the old binary was freed before the target was done";
    EXPECT_FALSE(holds_replaced_file(installed(name))) << "the old binary is still held after the stage";
    EXPECT_EQ(testing::read_file(installed(name)), kNewBinary);
  }
}

}  // namespace
}  // namespace lumbra
