#include "progress/json_event.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(JsonText, KeysInByteOrderWithTyLast) {
  const JsonEvent event = {{"ty", std::string("step")},   {"steps", std::uint64_t{2}},
                           {"step", std::uint64_t{1}},    {"phase", std::string("start")},
                           {"message", std::string("m")}, {"binary", std::string("mosaic-host")}};
  EXPECT_EQ(json_text(event),
            R"j({"binary":"mosaic-host","message":"m","phase":"start","step":1,"steps":2,"ty":"step"})j"
            "\n");
}

TEST(JsonText, PlanWithTargetsArray) {
  const JsonEvent plan = {{"message", std::string("Planned 2 binary update(s)")},
                          {"steps", std::uint64_t{2}},
                          {"targets", std::vector<std::string>{"mosaic-host", "keelhub"}},
                          {"ty", std::string("plan")}};
  EXPECT_EQ(json_text(plan),
            R"j({"message":"Planned 2 binary update(s)","steps":2,"targets":["mosaic-host","keelhub"],"ty":"plan"})j"
            "\n");
}

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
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
    const JsonEvent event = {{"message", c.input}};
    EXPECT_EQ(json_text(event), "{\"message\":" + c.expected + "}\n") << c.input;
  }
}

}  // namespace
}  // namespace lumbra
