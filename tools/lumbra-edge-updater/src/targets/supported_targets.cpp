#include "targets/supported_targets.hpp"

#include <algorithm>

namespace lumbra {

const SupportedTarget* find_supported_target(std::string_view name) {
  const auto* found = std::find_if(kSupportedTargets.begin(), kSupportedTargets.end(),
                                   [&](const SupportedTarget& target) { return target.name == name; });
  return found == kSupportedTargets.end() ? nullptr : found;
}

std::optional<std::string_view> systemd_unit_for(std::string_view name) {
  const SupportedTarget* target = find_supported_target(name);
  return target == nullptr ? std::nullopt : target->unit;
}

std::string unsupported_binary_message(std::string_view name) {
  std::string message = "Unsupported binary '";
  message += name;
  message += "'. Allowed: ";
  for (std::size_t i = 0; i < kSupportedTargets.size(); ++i) {
    if (i > 0) message += ", ";
    message += kSupportedTargets[i].name;
  }
  return message;
}

}  // namespace lumbra
