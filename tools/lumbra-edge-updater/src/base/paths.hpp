// Paths as this program joins them.
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

// Joins by the POSIX rule: onto "" gives `name`; no second "/" after a
// trailing one.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// The path to open for the folder `dir` names. The empty path names the
// working directory (a bin dir set to ""), but open() refuses it: ".".
[[nodiscard]] std::string folder_to_open(std::string_view dir);

}  // namespace lumbra
