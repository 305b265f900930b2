#include "targets/target_selection.hpp"

#include <algorithm>
#include <string_view>

#include "base/text.hpp"
#include "targets/supported_targets.hpp"

namespace lumbra {
namespace {

// Every comma-separated piece of every --binary value, trimmed, in order;
// pieces left empty by trimming ("a,,b", " , ") carry no name and are dropped.
std::vector<std::string> named_candidates(const std::vector<std::string>& binary) {
  std::vector<std::string> candidates;
  for (const std::string& value : binary) {
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
      if (!piece.empty()) candidates.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return candidates;
}

std::vector<std::string> every_supported_name() {
  std::vector<std::string> names;
  names.reserve(kSupportedTargets.size());
  for (const SupportedTarget& target : kSupportedTargets) names.emplace_back(target.name);
  return names;
}

}  // namespace

Result<std::vector<std::string>> select_targets(bool all, const std::vector<std::string>& binary) {
  const std::vector<std::string> candidates = all ? every_supported_name() : named_candidates(binary);
  if (candidates.empty()) return UpdateError("No binaries to update (use --all or --binary <name>)");

  // Validate everything before returning anything, so that one bad name in a
  // list stops the whole run before any target is touched.
  std::vector<std::string> targets;
  for (const std::string& name : candidates) {
    if (!is_supported_binary(name)) return UpdateError(unsupported_binary_message(name));
    if (std::find(targets.begin(), targets.end(), name) == targets.end()) targets.push_back(name);
  }

  // The target replaced by a deferred job launched this process; handing it
  // over must be the very last thing.
  std::stable_partition(targets.begin(), targets.end(),
                        [](const std::string& name) { return !find_supported_target(name)->replaced_by_deferred_job; });
  return targets;
}

}  // namespace lumbra
