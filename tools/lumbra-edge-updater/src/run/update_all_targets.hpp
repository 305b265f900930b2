// The whole run: announces each target in turn, hands it to the update of one
// target, and stops at the first failure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "progress/reporter.hpp"

namespace lumbra {

using UpdateProcedure = std::function<Status(const std::string& name, const std::optional<std::string>& base_url,
                                             ProgressReporter& progress)>;

// Runs `update` for every target in order and returns the exit status: 0 when
// all succeeded, 1 after writing the first failure's report to stderr.
[[nodiscard]] int run_targets(const std::vector<std::string>& targets, const std::optional<std::string>& base_url,
                              ProgressReporter& progress, const UpdateProcedure& update);

// Writes the error's report and one line feed to standard error.
void write_error_report(const UpdateError& error);

}  // namespace lumbra
