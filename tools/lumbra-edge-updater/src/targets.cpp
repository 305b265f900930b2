// Placeholder until target selection lands.
#include "targets.hpp"

namespace lumbra {

Result<std::vector<std::string>> select_targets(bool, const std::vector<std::string>&) {
  return UpdateError("target selection is not implemented yet");
}

}  // namespace lumbra
