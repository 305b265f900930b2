#include "cli/option_table.hpp"

#include <algorithm>

namespace lumbra {

bool takes_value(const OptionSpec& option) { return !option.value_name.empty(); }

const OptionSpec* find_long(std::string_view name) {
  const auto* it = std::find_if(kOptions.begin(), kOptions.end(),
                                [&](const OptionSpec& option) { return option.long_name == name; });
  return it == kOptions.end() ? nullptr : it;
}

const OptionSpec* find_short(std::string_view name) {
  const auto* it = std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionSpec& option) {
    return option.short_name != '\0' && name.size() == 1 && name[0] == option.short_name;
  });
  return it == kOptions.end() ? nullptr : it;
}

std::string long_form(const OptionSpec& option) {
  std::string text = "--";
  text += option.long_name;
  if (takes_value(option)) {
    text += " <";
    text += option.value_name;
    text += '>';
  }
  return text;
}

StyledText styled_long_form(const OptionSpec& option) {
  StyledText text;
  text.add("--" + std::string(option.long_name), Style::literal);
  std::string placeholder;
  if (takes_value(option)) placeholder = std::string(" <") + std::string(option.value_name) + ">";
  return text.add(placeholder, Style::placeholder);
}

StyledText group_synopsis() {
  StyledText text;
  text.add("<");
  bool first = true;
  for (const OptionSpec& option : kOptions) {
    if (!option.in_target_group) continue;
    if (!first) text.add("|");
    text.add(styled_long_form(option));
    first = false;
  }
  return text.add(">");
}

}  // namespace lumbra
