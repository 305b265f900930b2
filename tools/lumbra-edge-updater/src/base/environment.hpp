// Reading the process environment. Values that are not valid UTF-8 count as
// unset everywhere in this program, so the check lives here.
#pragma once

#include <optional>
#include <string>

namespace lumbra {

// The variable's value when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> utf8_env(const char* name);

// The variable's raw bytes when it is set, valid UTF-8 or not.
[[nodiscard]] std::optional<std::string> raw_env(const char* name);

}  // namespace lumbra
