// The published event contract, proved by runs of this program's own: a run
// of every target that succeeds (every kind of event), and a run that fails in
// each phase that can fail. Each run's standard output goes through
// check_progress_events.py, which holds it to docs/progress-events.schema.json,
// the exact compact form and the order its plan announces, as keelhub reads
// it. The samples of docs/progress-events.md are held to the same schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/standins.hpp"
#include "harness/update_sandbox.hpp"
#include "targets/supported_targets.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;

// How a run is made to end where it should.
enum class Fault { none, firmware_missing, installed_path_is_a_folder, standin_fails };

struct EventRun {
  const char* name;
  std::vector<std::string> args;
  Fault fault;
  testing::StandinFailure standin_failure;  // with Fault::standin_fails
  int exit_code;
  const char* last_phase;  // the phase of the run's last event
};

void PrintTo(const EventRun& run, std::ostream* out) { *out << run.name; }

// What check_progress_events.py says, and whether it passed what it was
// given: `what` is "--log" with an event log or "--doc" with a Markdown file.
struct CheckerVerdict {
  bool passed;
  std::string report;
};

CheckerVerdict check_events(const std::string& what, const fs::path& file) {
  const testing::ProcessResult result = testing::run_process(
      LUMBRA_SYSTEM_PYTHON3, {LUMBRA_PROGRESS_EVENT_CHECKER, "--schema", LUMBRA_PROGRESS_EVENT_SCHEMA, what, file});
  return {result.exit_code == 0, result.out + result.err};
}

std::string last_phase_of(const std::string& out) {
  std::istringstream lines(out);
  std::string last;
  for (std::string line; std::getline(lines, line);) last = line;
  if (last.empty()) return "";
  return nlohmann::json::parse(last).value("phase", "");
}

class ProgressEventSchema : public testing::UpdateSandbox, public ::testing::WithParamInterface<EventRun> {
 protected:
  void prepare(const EventRun& run) {
    for (const SupportedTarget& target : kSupportedTargets) {
      if (run.fault != Fault::firmware_missing) prepare_update(std::string(target.name));
    }
    if (run.fault == Fault::installed_path_is_a_folder) {
      // rename() cannot put a file where a folder is (EISDIR).
      fs::remove(bin_dir() / "path-planner");
      fs::create_directory(bin_dir() / "path-planner");
    }
    if (run.fault == Fault::standin_fails) fail(run.standin_failure);
  }
};

TEST_P(ProgressEventSchema, EveryEventOfTheRunMatchesTheContract) {
  const EventRun& run = GetParam();
  prepare(run);
  const testing::FirmwareServer server(www_);
  testing::RunOptions run_options = testing::options(env(server.base_url()));
  run_options.env.set("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", "1");
  run_options.timeout_seconds = 30;

  const testing::ProcessResult result = testing::run_process(testing::tool_under_test_path(), run.args, run_options);

  ASSERT_EQ(result.exit_code, run.exit_code) << result.out << result.err;
  ASSERT_EQ(last_phase_of(result.out), run.last_phase) << result.out;
  const fs::path log = root() / "events.jsonl";
  testing::write_file(log, result.out);
  const CheckerVerdict verdict = check_events("--log", log);
  EXPECT_TRUE(verdict.passed) << verdict.report;
}

const testing::StandinFailure kStopFails{"systemctl stop", "Failed to stop lumbra-finder.service: Access denied\n", 4};
const testing::StandinFailure kStartFails{"systemctl start", "Job for lumbra-waygate.service failed.\n", 1};
const testing::StandinFailure kSystemdRunFails{"systemd-run", "Failed to start transient service unit\n", 1};

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgressEventSchema,
    ::testing::Values(
        // plan, step, download, stage, systemd_stop, install (both kinds),
        // systemd_start, self_update_queued, done_target and all_done.
        EventRun{"EveryTargetUpdated", {"--all"}, Fault::none, {}, 0, "all_done"},
        EventRun{"DownloadFails", {"--binary", "mosaic-host"}, Fault::firmware_missing, {}, 1, "download"},
        EventRun{"StopFails", {"--binary", "lumbra-finder"}, Fault::standin_fails, kStopFails, 1, "systemd_stop"},
        EventRun{"RenameFails", {"--binary", "path-planner"}, Fault::installed_path_is_a_folder, {}, 1, "install"},
        EventRun{
            "StartFails", {"--binary", "lumbra-waygate-daemon"}, Fault::standin_fails, kStartFails, 1, "systemd_start"},
        EventRun{"SystemdRunFails",
                 {"--binary", "mosaic-host,keelhub"},
                 Fault::standin_fails,
                 kSystemdRunFails,
                 1,
                 "self_update_queued"}),
    [](const ::testing::TestParamInfo<EventRun>& run) { return std::string(run.param.name); });

TEST(ProgressEventContract, EverySampleMatchesTheSchema) {
  const CheckerVerdict verdict = check_events("--doc", LUMBRA_PROGRESS_EVENT_DOC);
  EXPECT_TRUE(verdict.passed) << verdict.report;
}

// The checker itself refuses what the contract forbids, so that a pass above
// means something: a key renamed, and an event out of its order.
TEST(ProgressEventChecker, RefusesARenamedKeyAndAnEventOutOfOrder) {
  const testing::TempDir dir;
  const std::string plan =
      R"json({"message":"Planned 1 binary update(s)","steps":1,"targets":["path-planner"],"ty":"plan"})json";
  const std::string step =
      R"json({"binary":"path-planner","message":"lumbra-edge-updater: [1/1] updating 'path-planner' …",)json"
      R"json("phase":"start","step":1,"steps":1,"ty":"step"})json";
  const std::string renamed_key =
      R"json({"message":"Planned 1 binary update(s)","steps":1,"targets":["path-planner"],"type":"plan"})json";
  for (const std::string& events : {renamed_key + "\n" + step + "\n", step + "\n" + plan + "\n"}) {
    SCOPED_TRACE(events);
    const fs::path log = dir.path() / "events.jsonl";
    testing::write_file(log, events);
    const CheckerVerdict verdict = check_events("--log", log);
    EXPECT_FALSE(verdict.passed) << verdict.report;
    EXPECT_NE(verdict.report.find("1 runs failed"), std::string::npos) << verdict.report;
  }
}

}  // namespace
}  // namespace lumbra
