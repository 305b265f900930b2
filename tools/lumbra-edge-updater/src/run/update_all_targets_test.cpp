#include "run/update_all_targets.hpp"

#include <gtest/gtest.h>

#include "harness/captured_output.hpp"
#include "harness/recording_reporter.hpp"

namespace lumbra {
namespace {

// A per-target procedure that records its calls and fails for one name.
struct RecordingProcedure {
  std::vector<std::string> calls;
  std::vector<std::optional<std::string>> base_urls;
  std::string failing_name;

  UpdateProcedure procedure() {
    return [this](const std::string& name, const std::optional<std::string>& base_url, ProgressReporter&) -> Status {
      calls.push_back(name);
      base_urls.push_back(base_url);
      if (name == failing_name) {
        return UpdateError("connection refused").with_context("HTTP GET https://h/" + name);
      }
      return {};
    };
  }
};

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(UpdateRun, HumanModeAnnouncesEachTargetAndSummarises) {
  RecordingProcedure recorder;
  testing::CapturedOutput captured;
  const int status = run_targets({"mosaic-host", "keelhub"}, std::string("https://m/"), *progress_reporter_for(false),
                                 recorder.procedure());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(captured.out(), "lumbra-edge-updater: [1/2] updating 'mosaic-host' " + kEllipsis +
                                "\n"
                                "lumbra-edge-updater: [2/2] updating 'keelhub' " +
                                kEllipsis +
                                "\n"
                                "lumbra-edge-updater: all 2 targets finished successfully\n");
  EXPECT_EQ(captured.err(), "");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"mosaic-host", "keelhub"}));
  EXPECT_EQ(recorder.base_urls, (std::vector<std::optional<std::string>>{"https://m/", "https://m/"}));
}

TEST(UpdateRun, JsonModeWritesPlanStepsAndAllDone) {
  RecordingProcedure recorder;
  testing::CapturedOutput captured;
  EXPECT_EQ(run_targets({"mosaic-host", "keelhub"}, std::nullopt, *progress_reporter_for(true), recorder.procedure()),
            0);
  EXPECT_EQ(captured.out(),
            R"j({"message":"Planned 2 binary update(s)","steps":2,"targets":["mosaic-host","keelhub"],"ty":"plan"})j"
            "\n"
            R"j({"binary":"mosaic-host","message":"lumbra-edge-updater: [1/2] updating 'mosaic-host' )j" +
                kEllipsis +
                R"j(","phase":"start","step":1,"steps":2,"ty":"step"})j"
                "\n"
                R"j({"binary":"keelhub","message":"lumbra-edge-updater: [2/2] updating 'keelhub' )j" +
                kEllipsis +
                R"j(","phase":"start","step":2,"steps":2,"ty":"step"})j"
                "\n"
                R"j({"message":"All 2 targets finished successfully","phase":"all_done","ty":"phase"})j"
                "\n");
  EXPECT_EQ(recorder.base_urls, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST(UpdateRun, OneTargetHasNoSummary) {
  RecordingProcedure recorder;
  testing::RecordingReporter reported;
  EXPECT_EQ(run_targets({"path-planner"}, std::nullopt, reported, recorder.procedure()), 0);
  EXPECT_EQ(reported.worded(), (std::vector<JsonEvent>{word(progress::Plan{{"path-planner"}}).json,
                                                       word(progress::TargetStarted{"path-planner", 1, 1}).json}));

  testing::CapturedOutput captured;
  EXPECT_EQ(run_targets({"path-planner"}, std::nullopt, *progress_reporter_for(false), recorder.procedure()), 0);
  EXPECT_EQ(captured.out(), "lumbra-edge-updater: [1/1] updating 'path-planner' " + kEllipsis + "\n");
}

TEST(UpdateRun, StopsAtTheFirstFailureWithTheReportLast) {
  for (const bool json_mode : {false, true}) {
    RecordingProcedure recorder;
    recorder.failing_name = "mosaic-host";
    std::string out;
    std::string err;
    int status = 0;
    {
      testing::CapturedOutput captured;
      status = run_targets({"lumbra-finder", "mosaic-host", "keelhub"}, std::nullopt, *progress_reporter_for(json_mode),
                           recorder.procedure());
      out = captured.out();
      err = captured.err();
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"lumbra-finder", "mosaic-host"}));
    EXPECT_EQ(err, "HTTP GET https://h/mosaic-host: connection refused\n");
    EXPECT_NE(out.find("[2/3] updating 'mosaic-host'"), std::string::npos) << out;
    EXPECT_EQ(out.find("[3/3]"), std::string::npos) << out;
    EXPECT_EQ(out.find("all"), std::string::npos) << out;
    EXPECT_EQ(out.find("All"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace lumbra
