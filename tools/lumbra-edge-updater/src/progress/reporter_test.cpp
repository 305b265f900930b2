#include "progress/reporter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/captured_output.hpp"

namespace lumbra {
namespace {

TEST(ProgressReporter, WritesExactlyOneFormPerMode) {
  const ProgressEvent event = progress::Installing{"mosaic-host", "/b/\"x\"", "/b/y"};
  {
    testing::CapturedOutput captured;
    HumanLinesReporter().say_progress(event);
    EXPECT_EQ(captured.out(), "Installing /b/\"x\" -> /b/y\n");
  }
  {
    testing::CapturedOutput captured;
    JsonLinesReporter().say_progress(event);
    EXPECT_EQ(captured.out(),
              R"j({"binary":"mosaic-host","message":"Install /b/\"x\" -> /b/y","phase":"install","ty":"phase"})j"
              "\n");
  }
}

TEST(ProgressReporter, APlanIsForKeelhubOnly) {
  const ProgressEvent plan = progress::Plan{{"mosaic-host", "keelhub"}};
  {
    testing::CapturedOutput captured;
    HumanLinesReporter().say_progress(plan);
    EXPECT_EQ(captured.out(), "");
  }
  {
    testing::CapturedOutput captured;
    JsonLinesReporter().say_progress(plan);
    EXPECT_EQ(captured.out(),
              R"j({"message":"Planned 2 binary update(s)","steps":2,"targets":["mosaic-host","keelhub"],"ty":"plan"})j"
              "\n");
  }
}

TEST(ProgressReporter, TheSwitchPicksTheReporter) {
  EXPECT_NE(dynamic_cast<JsonLinesReporter*>(progress_reporter_for(true).get()), nullptr);
  EXPECT_NE(dynamic_cast<HumanLinesReporter*>(progress_reporter_for(false).get()), nullptr);
}

TEST(ProgressSwitch, OnlyTheExactTextOneSelectsJsonLines) {
  const char* saved = std::getenv("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL");
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    bool json;
  };
  for (const Case c : {Case{"1", true}, Case{nullptr, false}, Case{"", false}, Case{"true", false}, Case{"01", false},
                       Case{" 1", false}, Case{"1\n", false}, Case{"\xff", false}}) {
    if (c.value) {
      setenv("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", c.value, 1);
    } else {
      unsetenv("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL");
    }
    EXPECT_EQ(progress_json_mode_from_env(), c.json) << (c.value ? c.value : "(unset)");
  }
  if (saved) {
    setenv("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", restore.c_str(), 1);
  } else {
    unsetenv("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL");
  }
}

}  // namespace
}  // namespace lumbra
