/*
 * Decides from environment values and the terminal state whether a stream gets colour, and turns
 * styled spans into text with or without ANSI escapes. The two halves share no state: the caller
 * passes the decision to render().
 */
#include "cli/colour.hpp"

#include <unistd.h>

namespace lumbra {
namespace {

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string_view ansi_start(Style style) {
  switch (style) {
    case Style::plain: return "";
    case Style::heading: return "\x1b[1m\x1b[4m";
    case Style::literal: return "\x1b[1m";
    case Style::placeholder: return "";
    case Style::error: return "\x1b[1m\x1b[31m";
    case Style::good: return "\x1b[32m";
    case Style::bad: return "\x1b[33m";
  }
  return "";
}

constexpr std::string_view kAnsiReset = "\x1b[0m";

}  // namespace

// The first rule that applies decides, so the order of the lines is the precedence: a non-empty
// NO_COLOR beats CLICOLOR_FORCE, and CLICOLOR set to "" still gives colour on a dumb terminal.
bool colour_wanted(const ColourEnv& env, bool is_terminal) {
  if (set_and_not_empty(env.no_color)) return false;
  if (set_and_not_empty(env.clicolor_force)) return true;
  if (env.clicolor == "0") return false;
  if (!is_terminal) return false;
  if (env.clicolor) return true;
  if (env.term && *env.term != "dumb") return true;
  // Some CI runners give a terminal but no TERM; they still show colour.
  return env.ci.has_value();
}

bool colour_wanted_for_fd(const ColourEnv& env, int fd) { return colour_wanted(env, isatty(fd) == 1); }

StyledText& StyledText::add(std::string_view text, Style style) {
  // An empty span is dropped; otherwise ansi() could write a start and a reset around nothing.
  if (!text.empty()) spans_.push_back({style, std::string(text)});
  return *this;
}

StyledText& StyledText::add(const StyledText& other) {
  spans_.insert(spans_.end(), other.spans_.begin(), other.spans_.end());
  return *this;
}

std::string StyledText::plain() const {
  std::string text;
  for (const Span& span : spans_) text += span.text;
  return text;
}

std::string StyledText::ansi() const {
  std::string text;
  for (const Span& span : spans_) {
    const std::string_view start = ansi_start(span.style);
    // Plain and placeholder text has no start sequence, so it gets no reset either.
    if (start.empty()) {
      text += span.text;
      continue;
    }
    text += start;
    text += span.text;
    text += kAnsiReset;
  }
  return text;
}

}  // namespace lumbra
