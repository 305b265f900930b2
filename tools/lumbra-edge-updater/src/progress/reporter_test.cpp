#include "progress/reporter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/captured_output.hpp"

namespace lumbra {
namespace {

// Each reporter writes its own form of an event and nothing else; a plan is
// for keelhub only.
TEST(ProgressReporter, WritesExactlyOneFormPerMode) {
  struct Case {
    ProgressEvent event;
    std::string human;
    std::string json;
  };
  const Case cases[] = {
      {progress::Installing{"mosaic-host", "/b/\"x\"", "/b/y"}, "Installing /b/\"x\" -> /b/y\n",
       R"j({"binary":"mosaic-host","message":"Install /b/\"x\" -> /b/y","phase":"install","ty":"phase"})j"
       "\n"},
      {progress::Plan{{"mosaic-host", "keelhub"}}, "",
       R"j({"message":"Planned 2 binary update(s)","steps":2,"targets":["mosaic-host","keelhub"],"ty":"plan"})j"
       "\n"},
  };
  for (const Case& c : cases) {
    testing::CapturedOutput human;
    HumanLinesReporter().say_progress(c.event);
    EXPECT_EQ(human.out(), c.human);
    testing::CapturedOutput json;
    JsonLinesReporter().say_progress(c.event);
    EXPECT_EQ(json.out(), c.json);
  }
}

TEST(ProgressReporter, TheSwitchPicksTheReporter) {
  EXPECT_NE(dynamic_cast<JsonLinesReporter*>(progress_reporter_for(true).get()), nullptr);
  EXPECT_NE(dynamic_cast<HumanLinesReporter*>(progress_reporter_for(false).get()), nullptr);
}

TEST(ProgressSwitch, OnlyTheExactTextOneSelectsJsonLines) {
  struct Case {
    const char* value;  // nullptr: unset
    bool json;
  };
  for (const Case c : {Case{"1", true}, Case{nullptr, false}, Case{"", false}, Case{"true", false}, Case{"01", false},
                       Case{" 1", false}, Case{"1\n", false}, Case{"\xff", false}}) {
    const auto value = c.value ? std::optional<std::string>(c.value) : std::nullopt;
    EXPECT_EQ(progress_json_mode(value), c.json) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace lumbra
