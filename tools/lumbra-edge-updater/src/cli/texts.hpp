// The texts the command line writes itself: the help, the synopsis in usage
// lines, and each parser error with its tip and usage line.
#pragma once

#include <optional>
#include <string_view>

#include "cli/colour.hpp"
#include "cli/option_table.hpp"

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

// The parser's errors. `program` names the tool in the usage line; `shown`
// and `value` are what the user typed, made displayable.
[[nodiscard]] ParserError unexpected_argument(std::string_view program, std::string_view shown,
                                              std::optional<StyledText> tip = std::nullopt);
// An unknown "--{name}", with a tip when `similar` names a known option.
[[nodiscard]] ParserError unknown_long_option(std::string_view program, std::string_view name,
                                              std::optional<std::string_view> similar);
[[nodiscard]] ParserError unexpected_value(std::string_view program, const OptionSpec& option, std::string_view value);
[[nodiscard]] ParserError used_multiple_times(std::string_view program, const OptionSpec& option);
[[nodiscard]] ParserError value_required(const OptionSpec& option);
[[nodiscard]] ParserError invalid_utf8(std::string_view program);
// Neither or both of the target group; `usage` is the synopsis of what was
// given.
[[nodiscard]] ParserError targets_missing(StyledText usage);
[[nodiscard]] ParserError targets_conflict(const OptionSpec& first, const OptionSpec& second, StyledText usage);

}  // namespace lumbra
