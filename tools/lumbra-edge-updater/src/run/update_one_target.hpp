// The update of one target, from its firmware location to its replacement.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "progress/reporter.hpp"

namespace lumbra {

// Checks the name, resolves the locations (reading the environment afresh),
// downloads and stages the firmware and replaces the installed binary,
// reporting each step to `progress` before it acts.
[[nodiscard]] Status run_update(const std::string& name, const std::optional<std::string>& base_url,
                                ProgressReporter& progress);

}  // namespace lumbra
