// Turning --all / --binary into the ordered target list.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace lumbra {

// The targets in run order: each a supported binary, none twice, keelhub last.
[[nodiscard]] Result<std::vector<std::string>> select_targets(bool all, const std::vector<std::string>& binary);

}  // namespace lumbra
