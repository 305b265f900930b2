// The update of one target, from its firmware location to its replacement.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace lumbra {

// Checks the name, resolves the locations, downloads and stages the firmware
// and replaces the installed binary. Reports its own progress.
[[nodiscard]] Status run_update(const std::string& name, const std::optional<std::string>& base_url, bool json_mode);

}  // namespace lumbra
