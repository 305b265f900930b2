// Placeholder until staging lands.
#include "staging.hpp"

namespace lumbra {

Status write_staged_file(const std::string&, std::string_view) { return UpdateError("staging is not implemented yet"); }

}  // namespace lumbra
