#include "progress/progress.hpp"

#include <gtest/gtest.h>

#include "support/captured_output.hpp"

namespace lumbra {
namespace {

TEST(EventText, KeysInByteOrderWithTyLast) {
  const ProgressEvent event = {{"ty", std::string("step")},   {"steps", std::uint64_t{2}},
                               {"step", std::uint64_t{1}},    {"phase", std::string("start")},
                               {"message", std::string("m")}, {"binary", std::string("mosaic-host")}};
  EXPECT_EQ(event_text(event),
            R"j({"binary":"mosaic-host","message":"m","phase":"start","step":1,"steps":2,"ty":"step"})j"
            "\n");
}

TEST(EventText, PlanWithTargetsArray) {
  const ProgressEvent plan = {{"message", std::string("Planned 2 binary update(s)")},
                              {"steps", std::uint64_t{2}},
                              {"targets", std::vector<std::string>{"mosaic-host", "keelhub"}},
                              {"ty", std::string("plan")}};
  EXPECT_EQ(event_text(plan),
            R"j({"message":"Planned 2 binary update(s)","steps":2,"targets":["mosaic-host","keelhub"],"ty":"plan"})j"
            "\n");
}

TEST(EventText, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"say \"hi\"", R"j("say \"hi\"")j"}, {"back\\slash", R"j("back\\slash")j"},
      {"\b\t\n\f\r", R"j("\b\t\n\f\r")j"}, {std::string("\x00\x01\x1f", 3), R"j("\u0000\u0001\u001f")j"},
      {"a/b\x7f", "\"a/b\x7f\""},          {"\xE2\x80\xA6 caf\xC3\xA9", "\"\xE2\x80\xA6 caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    const ProgressEvent event = {{"message", c.input}};
    EXPECT_EQ(event_text(event), "{\"message\":" + c.expected + "}\n") << c.input;
  }
}

TEST(SayProgress, WritesExactlyOneFormPerMode) {
  const auto event = phase_event("mosaic-host", "install", "Install /b/\"x\" -> /b/y");
  {
    testing::CapturedOutput captured;
    say_progress(false, "Installing /b/\"x\" -> /b/y", event);
    EXPECT_EQ(captured.out(), "Installing /b/\"x\" -> /b/y\n");
  }
  {
    testing::CapturedOutput captured;
    say_progress(true, "Installing /b/\"x\" -> /b/y", event);
    EXPECT_EQ(captured.out(),
              R"j({"binary":"mosaic-host","message":"Install /b/\"x\" -> /b/y","phase":"install","ty":"phase"})j"
              "\n");
  }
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
