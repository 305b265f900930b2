#include "base/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumbra {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when the
// sequence is invalid; `invalid_length` then holds the length of its maximal
// subpart (at least 1).
std::size_t valid_sequence_length(std::string_view bytes, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  invalid_length = 1;
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    const std::uint8_t low = i == 1 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 1 ? second_high : std::uint8_t{0xBF};
    if (byte(i) < low || byte(i) > high) return 0;
    invalid_length = i + 1;
  }
  return length;
}

char32_t decode_code_point(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 25> kWhiteSpace = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t w : kWhiteSpace) {
    if (w == c) return true;
  }
  return false;
}

}  // namespace

std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view part : parts) text += part;
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t invalid_length = 0;
  while (!bytes.empty()) {
    const std::size_t length = valid_sequence_length(bytes, invalid_length);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t invalid_length = 0;
  while (!bytes.empty()) {
    const std::size_t length = valid_sequence_length(bytes, invalid_length);
    if (length == 0) {
      text += kReplacementCharacter;
      bytes.remove_prefix(invalid_length);
    } else {
      text += bytes.substr(0, length);
      bytes.remove_prefix(length);
    }
  }
  return text;
}

std::vector<char32_t> code_points(std::string_view bytes) {
  std::vector<char32_t> points;
  std::size_t invalid_length = 0;
  while (!bytes.empty()) {
    const std::size_t length = valid_sequence_length(bytes, invalid_length);
    if (length == 0) {
      points.push_back(static_cast<std::uint8_t>(bytes.front()));
      bytes.remove_prefix(1);
    } else {
      points.push_back(decode_code_point(bytes.substr(0, length)));
      bytes.remove_prefix(length);
    }
  }
  return points;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t invalid_length = 0;
  // Leading: walk forward over whole sequences.
  while (!text.empty()) {
    const std::size_t length = valid_sequence_length(text, invalid_length);
    if (length == 0 || !is_white_space(decode_code_point(text.substr(0, length)))) break;
    text.remove_prefix(length);
  }
  // Trailing: find the start of the last sequence by skipping continuation bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start);
    if (valid_sequence_length(last, invalid_length) != last.size()) break;
    if (!is_white_space(decode_code_point(last))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

}  // namespace lumbra
