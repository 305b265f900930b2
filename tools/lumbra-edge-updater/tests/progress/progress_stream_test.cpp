// What a reader of the tool's standard output sees when a run fails part-way:
// the events up to the last phase that was begun, nothing after it, and the
// error only on standard error. These runs also feed the event log that is
// checked against the published schema after the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/sandbox.hpp"
#include "harness/servers.hpp"

namespace lumbra {
namespace {

const std::string kPlan =
    R"json({"message":"Planned 2 binary update(s)","steps":2,"targets":["mosaic-host","keelhub"],"ty":"plan"})json"
    "\n";
const std::string kFirstStep =
    R"json({"binary":"mosaic-host","message":"lumbra-edge-updater: [1/2] updating 'mosaic-host' …","phase":"start",)json"
    R"json("step":1,"steps":2,"ty":"step"})json"
    "\n";
const std::string kFirstAnnouncement = "lumbra-edge-updater: [1/2] updating 'mosaic-host' …\n";

struct FailingRun {
  const char* name;
  const char* progress_switch;  // nullptr: unset
  const char* base_url;
  std::string expected_out;  // standard output in full, or its start when `out_continues`
  bool out_continues;
};

void PrintTo(const FailingRun& run, std::ostream* out) { *out << run.name; }

class ProgressStream : public ::testing::TestWithParam<FailingRun> {};

TEST_P(ProgressStream, StopsAtTheLastPhaseBegunAndReportsOnlyOnStandardError) {
  const auto& run = GetParam();
  const testing::Sandbox sandbox;
  testing::RunOptions options = sandbox.run_options();
  options.timeout_seconds = 20;
  if (run.progress_switch != nullptr) options.env.set("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", run.progress_switch);

  const auto result = testing::run_process(testing::tool_under_test_path(),
                                           {"--binary", "keelhub,mosaic-host", "--base-url", run.base_url}, options);

  EXPECT_EQ(result.exit_code, 1);
  if (run.out_continues) {
    ASSERT_TRUE(result.out.starts_with(run.expected_out)) << result.out;
    const std::string rest = result.out.substr(run.expected_out.size());
    // Exactly one more line: the download announcement, and nothing after it.
    EXPECT_TRUE(rest.starts_with(R"json({"binary":"mosaic-host","message":"Downloading https://127.0.0.1:1/fw/)json") ||
                rest.starts_with("Downloading https://127.0.0.1:1/fw/"))
        << rest;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  } else {
    EXPECT_EQ(result.out, run.expected_out);
  }
  ASSERT_FALSE(result.err.empty());
  EXPECT_NE(result.err.front(), '{') << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // Nothing of the failed target or of keelhub after it was touched: no unit
  // stopped, no job queued, nothing staged.
  EXPECT_TRUE(sandbox.calls().empty());
  if (std::filesystem::exists(sandbox.bin_dir())) {
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.bin_dir()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgressStream,
    ::testing::Values(FailingRun{"JsonRejectedBaseUrl", "1", "http://mirror.example/fw", kPlan + kFirstStep, false},
                      FailingRun{"JsonRefusedConnection", "1", "https://127.0.0.1:1/fw", kPlan + kFirstStep, true},
                      FailingRun{"HumanRejectedBaseUrl", nullptr, "http://mirror.example/fw", kFirstAnnouncement,
                                 false},
                      FailingRun{"HumanForNotQuiteOne", " 1", "https://127.0.0.1:1/fw", kFirstAnnouncement, true}),
    [](const ::testing::TestParamInfo<FailingRun>& run) { return std::string(run.param.name); });

// A bin dir holding a quotation mark, a reverse solidus, control characters,
// DEL and a non-ASCII character: each event stays one line, escaped exactly as
// the contract says (the event log check compares every line with its
// canonical form), and the human lines carry the path unchanged. path-planner
// has no unit, so no systemctl is needed.
TEST(ProgressStreamPaths, EscapesOddPathsInEventsAndKeepsThemRawInHumanLines) {
  testing::Sandbox sandbox;
  const std::string odd = "we\"ird\\dir\n\t\001\177\u00e9";
  const auto bin = sandbox.root() / odd;
  sandbox.use_bin_dir(bin);                // left for the tool to create
  const std::string firmware = "\177ELF";  // the smallest body the tool accepts
  const testing::HttpsTestServer server;

  for (const bool json_mode : {true, false}) {
    SCOPED_TRACE(json_mode ? "JSON Lines" : "human");
    testing::RunOptions options = sandbox.run_options();
    options.timeout_seconds = 20;
    options.env.set("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", json_mode ? "1" : "0");

    const auto result =
        testing::run_process(testing::tool_under_test_path(),
                             {"--binary", "path-planner", "--base-url", server.url("bytes/7f454c46/")}, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const std::string staged_prefix = (bin / "path-planner.tmp.").string();
    const std::string installed = (bin / "path-planner").string();
    if (json_mode) {
      std::vector<nlohmann::json> events;
      std::istringstream lines(result.out);
      for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
      ASSERT_EQ(events.size(), 7U) << result.out;
      const std::string stage = events[3].at("message");
      EXPECT_TRUE(stage.starts_with("Staged 4 bytes to " + staged_prefix)) << stage;
      const std::string install = events[5].at("message");
      EXPECT_TRUE(install.ends_with(" -> " + installed)) << install;
      EXPECT_NE(result.out.find(R"(we\"ird\\dir\n\t\u0001)"
                                "\177\u00e9"),
                std::string::npos)
          << result.out;
    } else {
      EXPECT_NE(result.out.find("Staged 4 bytes to " + staged_prefix), std::string::npos) << result.out;
      EXPECT_NE(result.out.find(" -> " + installed + "\n"), std::string::npos) << result.out;
    }
    EXPECT_EQ(testing::read_file(bin / "path-planner"), firmware);
  }
}

}  // namespace
}  // namespace lumbra
