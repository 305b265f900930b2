// Putting a staged binary in place of the installed one: through its systemd
// unit, as a plain file, or through a detached self-update job.
#pragma once

#include <string>

#include "base/error.hpp"
#include "progress/reporter.hpp"
#include "targets/supported_targets.hpp"

namespace lumbra {

// The replacement stage; ends with the target's success report.
[[nodiscard]] Status replace_installed_binary(const SupportedTarget& target, const std::string& staged,
                                              const std::string& installed, ProgressReporter& progress);

// Sets the permission bits of `path` (symbolic links followed) to 0755.
[[nodiscard]] Status chmod_bits(const std::string& path);

}  // namespace lumbra
