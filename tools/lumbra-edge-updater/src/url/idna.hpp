// Domain names to ASCII by Unicode's IDNA compatibility processing (UTS #46),
// set up as browsers use it for URLs: non-transitional, CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and CheckJoiners on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbra {

// Maps, normalises and checks `domain` (valid UTF-8) label by label and
// returns it with each label outside ASCII in Punycode ("xn--"). Empty labels
// are kept; the result may be empty.
[[nodiscard]] Result<std::string> idna_to_ascii(std::string_view domain);

}  // namespace lumbra
