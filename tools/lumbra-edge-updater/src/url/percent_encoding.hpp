// Percent-encoding and percent-decoding of URL components.
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

// The sets of bytes that each URL component percent-encodes. Each set
// contains the one before it; bytes above 0x7E, which carry non-ASCII code
// points in UTF-8, are in every set.
enum class PercentEncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
};

[[nodiscard]] bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set);

// Appends `text` to `out`, writing each byte of `set` as "%XX" with upper-case
// hexadecimal digits.
void append_percent_encoded(std::string& out, std::string_view text, PercentEncodeSet set);
void append_percent_encoded(std::string& out, char byte, PercentEncodeSet set);

// Replaces each "%XX" with the byte it names; a "%" not followed by two
// hexadecimal digits stays as it is. The result is bytes, not necessarily
// UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace lumbra
