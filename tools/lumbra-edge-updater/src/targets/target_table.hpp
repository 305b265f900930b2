// The table of the supported targets as text, for the project's scripts
// (the demo, the bench), which read it from lumbra-target-table rather than
// name the targets again. Only that program and its test include this: the
// tool has no use for it.
#pragma once

#include <string>

#include "targets/supported_targets.hpp"

namespace lumbra {

// One line per target in table order, its fields separated by a tab: the
// name (also the installed binary's file name), the systemd unit or "-" for
// none, and "deferred" for the target replaced by the detached job or "-".
[[nodiscard]] inline std::string target_table_text() {
  std::string text;
  for (const SupportedTarget& target : kSupportedTargets) {
    text += target.name;
    text += '\t';
    text += target.unit.value_or("-");
    text += '\t';
    text += target.replaced_by_deferred_job ? "deferred" : "-";
    text += '\n';
  }
  return text;
}

}  // namespace lumbra
