// Host parsing for URLs: domains, IPv4 and IPv6 addresses and the opaque hosts
// of non-special schemes. Hosts are kept in their serialised form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbra {

// Parses the host text of a URL (still percent-encoded, as written) and
// returns its serialisation: a lower-case ASCII domain, a dotted-decimal IPv4
// address, a bracketed IPv6 address or, when `is_opaque`, an opaque host.
[[nodiscard]] Result<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace lumbra
