// Paths as this program joins them.
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

// Joins by the POSIX rule: onto "" gives `name`; no second "/" after a
// trailing one.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

}  // namespace lumbra
