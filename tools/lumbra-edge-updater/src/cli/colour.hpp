// Whether the help and the parser's error reports are coloured, and the
// styled text they are built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

// The environment variables that decide colour, as raw bytes: a value that
// is not UTF-8 is still set, and still not empty.
struct ColourEnv {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> clicolor;
  std::optional<std::string> term;
  std::optional<std::string> ci;
};

// The decision for one stream, given whether that stream is a terminal.
[[nodiscard]] bool colour_wanted(const ColourEnv& env, bool is_terminal);

// The decision for the stream open on `fd`.
[[nodiscard]] bool colour_wanted_for_fd(const ColourEnv& env, int fd);

enum class Style {
  plain,
  heading,      // "Usage:", "Options:"
  literal,      // what the user types: option names, the program name
  placeholder,  // <BINARY>, [OPTIONS]
  error,        // "error:"
  good,         // "tip:", a suggestion, what is required
  bad,          // what the user gave that was wrong
};

// Text made of styled spans. The plain and the coloured form come from the
// same spans, so they cannot say different things.
class StyledText {
 public:
  StyledText& add(std::string_view text, Style style = Style::plain);
  StyledText& add(const StyledText& other);

  [[nodiscard]] std::string plain() const;
  [[nodiscard]] std::string ansi() const;
  [[nodiscard]] std::string render(bool colour) const { return colour ? ansi() : plain(); }

 private:
  struct Span {
    Style style;
    std::string text;
  };
  std::vector<Span> spans_;
};

}  // namespace lumbra
