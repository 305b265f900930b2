#include "cli/help_text.hpp"

#include <algorithm>
#include <string>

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

}  // namespace lumbra
