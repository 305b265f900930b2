// Punycode (RFC 3492), the ASCII form of international domain labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

// Decodes a label without its "xn--" prefix. Fails for a character that is
// not a Punycode digit, for a truncated number, on overflow and for a result
// outside Unicode's scalar values.
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view encoded);

// Encodes a label (without adding "xn--"), digits in lower case. Fails only on
// overflow, for labels far longer than any name.
[[nodiscard]] std::optional<std::string> punycode_encode(std::u32string_view label);

}  // namespace lumbra
