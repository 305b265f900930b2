// Hexadecimal digits, for escapes (JSON, percent-encoding, control characters
// shown to a person) and for the numbers in IP addresses.
#pragma once

#include <string_view>

namespace lumbra {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

}  // namespace lumbra
