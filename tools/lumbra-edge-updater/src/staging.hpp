// Writing the firmware body next to the installed binary.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace lumbra {

// Replaces whatever is at `path` with a new file (mode 0755, whatever the
// umask) holding exactly `body`, on stable storage before it returns.
[[nodiscard]] Status write_staged_file(const std::string& path, std::string_view body);

}  // namespace lumbra
