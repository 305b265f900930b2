// Placeholder until installation lands.
#include "replacement.hpp"

namespace lumbra {

Status replace_installed_binary(const std::string&, const std::string&, const std::string&, bool) {
  return UpdateError("installing is not implemented yet");
}

}  // namespace lumbra
