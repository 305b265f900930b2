// The command line's options in one table, which drives the parser, the help
// lines and every usage synopsis, and the forms in which texts name them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cli/colour.hpp"

namespace lumbra {

enum class OptionId { all, binary, base_url, help };

struct OptionSpec {
  OptionId id;
  char short_name;              // '\0' when there is none; only switches have one
  std::string_view long_name;   // without the leading "--"
  std::string_view value_name;  // empty for a switch
  bool repeatable;
  bool in_target_group;  // exactly one member of the group is required
  std::string_view help;
};

// One table drives parsing, the help lines and the usage synopsis, in this
// order.
inline constexpr std::array<OptionSpec, 4> kOptions = {{
    {OptionId::all, '\0', "all", "", false, true,
     "Update every supported Lumbra edge binary (`keelhub` is always done last)"},
    {OptionId::binary, '\0', "binary", "BINARY", true, true,
     "One or more binaries. Repeat the flag and/or use commas: `--binary a,b --binary c`"},
    {OptionId::base_url, '\0', "base-url", "BASE_URL", false, false,
     "Optional; else `LUMBRA_FIRMWARE_BASE_URL` or default Lumbra CDN"},
    {OptionId::help, 'h', "help", "", true, false, "Print help"},
}};

[[nodiscard]] bool takes_value(const OptionSpec& option);
// The option named `name` (without "--" or "-"), or nullptr.
[[nodiscard]] const OptionSpec* find_long(std::string_view name);
[[nodiscard]] const OptionSpec* find_short(std::string_view name);

// "--binary <BINARY>", the way errors name an option; styled for the help.
[[nodiscard]] std::string long_form(const OptionSpec& option);
[[nodiscard]] StyledText styled_long_form(const OptionSpec& option);

// "<--all|--binary <BINARY>>": the options of which exactly one is required.
[[nodiscard]] StyledText group_synopsis();

}  // namespace lumbra
