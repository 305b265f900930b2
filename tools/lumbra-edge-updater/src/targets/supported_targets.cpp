#include "targets/supported_targets.hpp"

#include <algorithm>

namespace lumbra {

bool is_supported_binary(std::string_view name) {
  return std::find(kSupportedBinaries.begin(), kSupportedBinaries.end(), name) != kSupportedBinaries.end();
}

std::string unsupported_binary_message(std::string_view name) {
  std::string message = "Unsupported binary '";
  message += name;
  message += "'. Allowed: ";
  for (std::size_t i = 0; i < kSupportedBinaries.size(); ++i) {
    if (i > 0) message += ", ";
    message += kSupportedBinaries[i];
  }
  return message;
}

}  // namespace lumbra
