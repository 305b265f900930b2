/*
 * Checks the colour decision against a table of variable settings, each tried with and without a
 * terminal, and checks the exact bytes that styled spans render to.
 */
#include "cli/colour.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(Colour, DecisionFollowsTheVariablesInOrder) {
  using V = std::optional<std::string>;
  struct Case {
    ColourEnv env;  // NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM, CI
    bool on_terminal;
    bool off_terminal;
  };
  // V{} is an unset variable and V{""} one set to nothing, and the two can differ: an empty
  // CLICOLOR with TERM "dumb" gives colour on a terminal, because a set CLICOLOR is decided before
  // TERM is read.
  const Case cases[] = {
      {{}, false, false},
      {{V{}, V{}, V{}, V{"xterm"}, V{}}, true, false},
      {{V{}, V{}, V{}, V{"dumb"}, V{}}, false, false},
      {{V{}, V{}, V{}, V{""}, V{}}, true, false},
      {{V{}, V{}, V{}, V{}, V{""}}, true, false},
      {{V{}, V{}, V{"1"}, V{}, V{}}, true, false},
      {{V{}, V{}, V{""}, V{"dumb"}, V{}}, true, false},
      {{V{}, V{}, V{"0"}, V{"xterm"}, V{"1"}}, false, false},
      {{V{}, V{"1"}, V{}, V{}, V{}}, true, true},
      {{V{}, V{"1"}, V{"0"}, V{"dumb"}, V{}}, true, true},
      {{V{}, V{""}, V{}, V{}, V{}}, false, false},
      {{V{"1"}, V{"1"}, V{"1"}, V{"xterm"}, V{"1"}}, false, false},
      {{V{""}, V{}, V{}, V{"xterm"}, V{}}, true, false},
      {{V{"\xff"}, V{"1"}, V{}, V{}, V{}}, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(colour_wanted(cases[i].env, true), cases[i].on_terminal);
    EXPECT_EQ(colour_wanted(cases[i].env, false), cases[i].off_terminal);
  }
}

TEST(Colour, StyledTextRendersPlainOrWithEscapes) {
  StyledText text;
  // The empty span must leave no trace, so the expected escapes hold a single "bad" start, the one
  // before "x".
  text.add("error:", Style::error).add(" plain ").add("", Style::bad).add("x", Style::bad);
  EXPECT_EQ(text.plain(), "error: plain x");
  EXPECT_EQ(text.ansi(), "\x1b[1m\x1b[31merror:\x1b[0m plain \x1b[33mx\x1b[0m");
  EXPECT_EQ(text.render(false), text.plain());
}

}  // namespace
}  // namespace lumbra
