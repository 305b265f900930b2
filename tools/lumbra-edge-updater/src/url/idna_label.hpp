// The validity criteria of domain labels after mapping, normalisation and
// Punycode decoding, as browsers apply them to URL hosts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace lumbra {

// Checks every non-empty label of a domain name: in NFC, not starting with
// "xn--", without a full stop, not starting with a combining mark, only valid
// or deviation characters, joiners in the contexts RFC 5892 allows them, and
// in a domain name with right-to-left characters the Bidi rule of RFC 5893.
// Hyphens are not checked. Returns the first failure.
[[nodiscard]] std::optional<UpdateError> check_labels(const std::vector<std::u32string>& labels);

}  // namespace lumbra
