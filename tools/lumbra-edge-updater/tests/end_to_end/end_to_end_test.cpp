// The shipped program as keelhub runs it: firmware from a real HTTPS server on
// loopback, a real bin dir, and stand-ins for systemctl and systemd-run.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/sandbox.hpp"
#include "harness/servers.hpp"
#include "harness/standins.hpp"
#include "harness/text_helpers.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using testing::Calls;
using testing::hex;
using testing::lines_of;
using testing::mode_of;

const std::string kFirmware = std::string(
                                  "\x7f"
                                  "ELF\x02\x01\x01\x00",
                                  8) +
                              "end-to-end build\n";

// The staging suffix is the clock's; tests compare it as "N".
std::string mask_suffix(const std::string& text) {
  static const std::regex kSuffix(R"(\.tmp\.[0-9]+)");
  return std::regex_replace(text, kSuffix, ".tmp.N");
}

class EndToEnd : public ::testing::Test, public testing::Sandbox {
 protected:
  testing::ProcessResult run(std::vector<std::string> args, bool json_mode = false) {
    if (json_mode) environment().set("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", "1");
    args.insert(args.begin(), {"--base-url", base_url_});
    return testing::run_process(testing::tool_under_test_path(), args, run_options());
  }

  [[nodiscard]] std::string at(const std::string& name) const { return (bin_dir() / name).string(); }
  [[nodiscard]] std::string url_of(const std::string& name) const { return base_url_ + name + "-latest.firmware"; }

  testing::HttpsTestServer server_;
  std::string base_url_ = server_.url("bytes/" + hex(kFirmware) + "/");
};

TEST_F(EndToEnd, UpdatesEachKindOfTargetInHumanMode) {
  // A quote, spaces and a dollar sign in the bin dir reach keelhub's job intact.
  use_bin_dir(root() / "it's the $bin dir");
  fs::create_directories(bin_dir());
  testing::write_file(at("mosaic-host"), "old", 0700);

  const auto result = run({"--binary", "mosaic-host,keelhub", "--binary", "mosaic-warmer"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string size = std::to_string(kFirmware.size());
  const std::string bin = bin_dir().string();
  EXPECT_EQ(mask_suffix(result.out),
            "lumbra-edge-updater: [1/3] updating 'mosaic-host' \xE2\x80\xA6\n"
            "Downloading " +
                url_of("mosaic-host") +
                "\n"
                "Staged " +
                size + " bytes to " + bin +
                "/mosaic-host.tmp.N\n"
                "systemctl stop mosaic-host.service\n"
                "Installing " +
                bin + "/mosaic-host.tmp.N -> " + bin +
                "/mosaic-host\n"
                "systemctl start mosaic-host.service\n"
                "lumbra-edge-updater: 'mosaic-host' updated successfully\n"
                "lumbra-edge-updater: [2/3] updating 'mosaic-warmer' \xE2\x80\xA6\n"
                "Downloading " +
                url_of("mosaic-warmer") +
                "\n"
                "Staged " +
                size + " bytes to " + bin +
                "/mosaic-warmer.tmp.N\n"
                "No systemd unit for this binary; replacing file only\n"
                "Installing " +
                bin + "/mosaic-warmer.tmp.N -> " + bin +
                "/mosaic-warmer\n"
                "lumbra-edge-updater: 'mosaic-warmer' updated successfully\n"
                "lumbra-edge-updater: [3/3] updating 'keelhub' \xE2\x80\xA6\n"
                "Downloading " +
                url_of("keelhub") +
                "\n"
                "Staged " +
                size + " bytes to " + bin +
                "/keelhub.tmp.N\n"
                "Queued detached self-update (systemd-run, no script file on disk)\n"
                "lumbra-edge-updater: 'keelhub' updated successfully\n"
                "lumbra-edge-updater: all 3 targets finished successfully\n");

  for (const char* name : {"mosaic-host", "mosaic-warmer"}) {
    EXPECT_EQ(testing::read_file(at(name)), kFirmware) << name;
    EXPECT_EQ(mode_of(at(name)), 0755) << name;
  }
  EXPECT_FALSE(fs::exists(at("keelhub")));

  const Calls calls = this->calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"systemctl", "stop", "mosaic-host.service"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"systemctl", "start", "mosaic-host.service"}));
  ASSERT_EQ(calls[2].size(), 18U);
  EXPECT_EQ(Calls{std::vector<std::string>(calls[2].begin(), calls[2].begin() + 6)},
            (Calls{{"systemd-run", "--no-block", "--remain-after-exit", "--description=keelhub self-update",
                    "/bin/bash", "-c"}}));

  // The queued job, run as systemd would, installs keelhub and restarts it.
  // This build is no program, so it never comes up; with no old build to
  // put back the job says that the new one stays installed. Its unit wait
  // is made a second here.
  ASSERT_EQ(queued_jobs().size(), 1U);
  std::vector<std::string> queued = queued_jobs()[0];
  ASSERT_EQ(queued.size(), testing::KeelhubJob::kSize);
  queued[testing::KeelhubJob::kUnitWait] = "1";
  const auto job = run_queued_job(queued);
  EXPECT_EQ(job.result.exit_code, 2) << job.result.err;
  Calls changes;  // leaving out what it only asks
  for (const auto& call : job.tool_calls) {
    if (call[0] == "systemctl") changes.push_back(call);
  }
  EXPECT_EQ(changes, (Calls{{"systemctl", "reset-failed", "keelhub"},
                            {"systemctl", "restart", "--no-block", "keelhub"},
                            {"systemctl", "reset-failed", "keelhub"},
                            {"systemctl", "restart", "--no-block", "keelhub"}}));
  EXPECT_EQ(testing::read_file(at("keelhub")), kFirmware);
  EXPECT_EQ(mode_of(at("keelhub")), 0755);
  EXPECT_EQ(std::distance(fs::directory_iterator(bin_dir()), fs::directory_iterator()), 3);
}

TEST_F(EndToEnd, AllTargetsInJsonLinesMode) {
  const auto result = run({"--all"}, true);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");

  std::vector<std::string> sequence;
  for (const auto& line : lines_of(result.out)) {
    const auto event = nlohmann::json::parse(line);  // throws, failing the test, on a line that is not JSON
    ASSERT_TRUE(event.is_object()) << line;
    std::string entry = event.at("ty").get<std::string>();
    if (event.contains("phase")) entry += " " + event.at("phase").get<std::string>();
    if (event.contains("binary")) entry += " " + event.at("binary").get<std::string>();
    sequence.push_back(entry);
  }
  std::vector<std::string> expected{"plan"};
  const auto with_unit = [&](const std::string& name) {
    for (const char* phase : {"step start", "phase download", "phase stage", "phase systemd_stop", "phase install",
                              "phase systemd_start", "phase done_target"}) {
      expected.push_back(std::string(phase) + " " + name);
    }
  };
  const auto without_unit = [&](const std::string& name) {
    for (const char* phase :
         {"step start", "phase download", "phase stage", "phase install", "phase install", "phase done_target"}) {
      expected.push_back(std::string(phase) + " " + name);
    }
  };
  with_unit("lumbra-finder");
  with_unit("lumbra-waygate-daemon");
  with_unit("mosaic-host");
  without_unit("mosaic-warmer");
  without_unit("path-planner");
  for (const char* phase :
       {"step start", "phase download", "phase stage", "phase self_update_queued", "phase done_target"}) {
    expected.push_back(std::string(phase) + " keelhub");
  }
  expected.emplace_back("phase all_done");
  EXPECT_EQ(sequence, expected);
  EXPECT_EQ(
      lines_of(result.out).front(),
      "{\"message\":\"Planned 6 binary update(s)\",\"steps\":6,\"targets\":[\"lumbra-finder\","
      "\"lumbra-waygate-daemon\",\"mosaic-host\",\"mosaic-warmer\",\"path-planner\",\"keelhub\"],\"ty\":\"plan\"}");

  Calls expected_calls;
  for (const char* unit : {"lumbra-finder.service", "lumbra-waygate.service", "mosaic-host.service"}) {
    expected_calls.push_back({"systemctl", "stop", unit});
    expected_calls.push_back({"systemctl", "start", unit});
  }
  auto calls = this->calls();
  ASSERT_EQ(calls.size(), 7U);
  EXPECT_EQ(calls.back().front(), "systemd-run");
  calls.pop_back();
  EXPECT_EQ(calls, expected_calls);
}

TEST_F(EndToEnd, StopsAtTheFirstFailedTargetAndLeavesTheRestAlone) {
  fail({"systemctl stop lumbra-waygate.service", "Failed to stop lumbra-waygate.service: Unit not loaded.\n", 5});

  const auto result = run({"--binary", "lumbra-finder,lumbra-waygate-daemon,path-planner"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "systemctl stop lumbra-waygate.service failed: exit status: 5 Failed to stop lumbra-waygate.service: "
            "Unit not loaded.\n\n");
  const auto lines = lines_of(result.out);
  std::vector<std::string> announcements;
  for (const auto& line : lines) {
    if (line.find("] updating '") != std::string::npos) announcements.push_back(line);
  }
  EXPECT_EQ(announcements, (std::vector<std::string>{"lumbra-edge-updater: [1/3] updating 'lumbra-finder' \xE2\x80\xA6",
                                                     "lumbra-edge-updater: [2/3] updating 'lumbra-waygate-daemon' "
                                                     "\xE2\x80\xA6"}));
  EXPECT_EQ(lines.back(), "systemctl stop lumbra-waygate.service");

  EXPECT_EQ(testing::read_file(at("lumbra-finder")), kFirmware);
  EXPECT_FALSE(fs::exists(at("path-planner")));
  // The failed stop took the staged file with it: nothing of the target is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin_dir()), fs::directory_iterator()), 1);
}

TEST_F(EndToEnd, ReportsEachWayAChildCanFail) {
  struct Case {
    const char* binary;
    const char* fail_on;  // null: the tool is missing from PATH
    const char* stderr_text;
    int exit_code;
    const char* signal;
    std::string report;
    const char* last_line;
  };
  const Case cases[] = {
      {"mosaic-host", "systemctl stop", "denied\n", 5, "",
       "systemctl stop mosaic-host.service failed: exit status: 5 denied\n", "systemctl stop mosaic-host.service"},
      {"mosaic-host", "systemctl start", "", 0, "KILL",
       "systemctl start mosaic-host.service failed: signal: 9 (SIGKILL) ", "systemctl start mosaic-host.service"},
      {"lumbra-finder", nullptr, "", 0, "", "systemctl stop lumbra-finder.service: No such file or directory",
       "systemctl stop lumbra-finder.service"},
      {"keelhub", "systemd-run", "Failed to start transient service unit: Access denied\n", 1, "",
       "systemd-run failed: exit status: 1 Failed to start transient service unit: Access denied\n",
       "Queued detached self-update (systemd-run, no script file on disk)"},
      {"keelhub", nullptr, "", 0, "", "systemd-run for keelhub self-update: No such file or directory",
       "Queued detached self-update (systemd-run, no script file on disk)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.binary) + " / " + (c.fail_on ? c.fail_on : "missing"));
    reset_environment();  // a fresh environment for each case
    if (c.fail_on) {
      fail({c.fail_on, c.stderr_text, c.exit_code, c.signal});
    } else {
      hide_programs();
    }
    const auto result = run({"--binary", c.binary});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.report + "\n");
    EXPECT_EQ(lines_of(result.out).back(), c.last_line);
    EXPECT_EQ(result.out.find("would run"), std::string::npos) << "a child's output reached ours";
  }
}

}  // namespace
}  // namespace lumbra
