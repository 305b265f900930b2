// The update of one target, from its firmware location to its replacement.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "progress/reporter.hpp"
#include "stage/bin_dir_lock.hpp"

namespace lumbra {

// Checks the name, resolves the locations (reading the environment afresh),
// downloads and stages the firmware and replaces the installed binary,
// reporting each step to `progress` before it acts. The bin dir is held in
// `locks`, which the run keeps until it ends.
[[nodiscard]] Status run_update(const std::string& name, const std::optional<std::string>& base_url,
                                ProgressReporter& progress, BinDirLocks& locks);

}  // namespace lumbra
