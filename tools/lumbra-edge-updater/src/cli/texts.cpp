#include "cli/texts.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "cli/option_table.hpp"

namespace lumbra {
namespace {

constexpr std::string_view kAbout = "Lumbra Pi edge binary OTA (invoked by keelhub AdminService.RunLumbraEdgeUpdater)";

}  // namespace

StyledText help_usage(std::string_view program) {
  StyledText text;
  return text.add(program, Style::literal).add(" ").add("[OPTIONS]", Style::placeholder).add(" ").add(group_synopsis());
}

StyledText help_text(std::string_view program) {
  std::size_t widest = 0;
  for (const OptionSpec& option : kOptions) widest = std::max(widest, long_form(option).size());

  StyledText text;
  text.add(kAbout).add("\n\n");
  text.add("Usage:", Style::heading).add(" ").add(help_usage(program)).add("\n\n");
  text.add("Options:", Style::heading).add("\n");
  for (const OptionSpec& option : kOptions) {
    text.add("  ");
    if (option.short_name != '\0') {
      text.add(std::string{'-', option.short_name}, Style::literal).add(", ");
    } else {
      text.add("    ");
    }
    text.add(styled_long_form(option));
    // Help texts start in one column and are never wrapped.
    text.add(std::string(widest - long_form(option).size() + 2, ' ')).add(option.help).add("\n");
  }
  return text;
}

StyledText error_report(const ParserError& error) {
  StyledText text;
  text.add("error:", Style::error).add(" ").add(error.message).add("\n");
  if (error.tip) text.add("\n  ").add("tip:", Style::good).add(" ").add(*error.tip).add("\n");
  if (error.usage) text.add("\n").add("Usage:", Style::heading).add(" ").add(*error.usage).add("\n");
  return text.add("\nFor more information, try '").add("--help", Style::literal).add("'.\n");
}

StyledText quoted_bad(std::string_view text) {
  StyledText quoted;
  return quoted.add("'").add(text, Style::bad).add("'");
}

ParserError unexpected_argument(std::string_view program, std::string_view shown, std::optional<StyledText> tip) {
  StyledText message;
  message.add("unexpected argument ").add(quoted_bad(shown)).add(" found");
  return ParserError{message, std::move(tip), help_usage(program)};
}

ParserError unknown_long_option(std::string_view program, std::string_view name,
                                std::optional<std::string_view> similar) {
  std::optional<StyledText> tip;
  if (similar) {
    tip.emplace();
    tip->add("a similar argument exists: '").add("--" + std::string(*similar), Style::good).add("'");
  }
  return unexpected_argument(program, "--" + std::string(name), std::move(tip));
}

ParserError unexpected_value(std::string_view program, const OptionSpec& option, std::string_view value) {
  StyledText message;
  message.add("unexpected value ")
      .add(quoted_bad(value))
      .add(" for ")
      .add(quoted_bad(long_form(option)))
      .add(" found; no more were expected");
  return ParserError{message, std::nullopt, help_usage(program)};
}

ParserError used_multiple_times(std::string_view program, const OptionSpec& option) {
  StyledText message;
  message.add("the argument ").add(quoted_bad(long_form(option))).add(" cannot be used multiple times");
  return ParserError{message, std::nullopt, help_usage(program)};
}

ParserError value_required(const OptionSpec& option) {
  StyledText message;
  message.add("a value is required for ").add(quoted_bad(long_form(option))).add(" but none was supplied");
  return ParserError{message, std::nullopt, std::nullopt};
}

ParserError invalid_utf8(std::string_view program) {
  StyledText message;
  message.add("invalid UTF-8 was detected in one or more arguments");
  return ParserError{message, std::nullopt, help_usage(program)};
}

ParserError targets_missing(StyledText usage) {
  StyledText message;
  message.add("the following required arguments were not provided:\n  ").add(group_synopsis().plain(), Style::good);
  return ParserError{message, std::nullopt, std::move(usage)};
}

ParserError targets_conflict(const OptionSpec& first, const OptionSpec& second, StyledText usage) {
  StyledText message;
  message.add("the argument ")
      .add(quoted_bad(long_form(first)))
      .add(" cannot be used with ")
      .add(quoted_bad(long_form(second)));
  return ParserError{message, std::nullopt, std::move(usage)};
}

}  // namespace lumbra
