// Domain names of URLs to their ASCII form, as browsers compute it (IDNA
// compatibility processing, url/idna.hpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbra {

// Converts a domain (UTF-8, already percent-decoded) to its lower-case ASCII
// form, with international labels in Punycode ("xn--"). Fails for names that
// are not valid international domain names, for a name that comes out empty
// and for names that contain a character no domain may hold.
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace lumbra
