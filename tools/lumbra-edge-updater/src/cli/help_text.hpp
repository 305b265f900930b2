// The texts the command line writes itself: the help, the synopsis in usage
// lines, and the report of a parser error with its tip and usage line.
#pragma once

#include <optional>
#include <string_view>

#include "cli/colour.hpp"

namespace lumbra {

struct ParserError {
  StyledText message;
  std::optional<StyledText> tip;
  std::optional<StyledText> usage;
};

// The synopsis of the help: "{program} [OPTIONS] <--all|--binary <BINARY>>".
[[nodiscard]] StyledText help_usage(std::string_view program);

[[nodiscard]] StyledText help_text(std::string_view program);

// "error: {message}", the tip and the usage line when there are any, and the
// pointer to --help.
[[nodiscard]] StyledText error_report(const ParserError& error);

// "'{text}'" with the text marked as what the user got wrong.
[[nodiscard]] StyledText quoted_bad(std::string_view text);

}  // namespace lumbra
