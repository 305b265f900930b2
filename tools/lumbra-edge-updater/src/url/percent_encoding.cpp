#include "url/percent_encoding.hpp"

#include <string_view>

#include "base/hex.hpp"

namespace lumbra {
namespace {

bool in_extra_bytes(unsigned char byte, PercentEncodeSet set) {
  std::string_view extra;
  switch (set) {
    case PercentEncodeSet::c0_control: return false;
    case PercentEncodeSet::fragment: extra = " \"<>`"; break;
    case PercentEncodeSet::query: extra = " \"#<>"; break;
    case PercentEncodeSet::special_query: extra = " \"#<>'"; break;
    case PercentEncodeSet::path: extra = " \"#<>?^`{}"; break;
    case PercentEncodeSet::userinfo: extra = " \"#<>?^`{}/:;=@[\\]|"; break;
  }
  return extra.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set) {
  if (byte < 0x20 || byte > 0x7E) return true;
  return in_extra_bytes(byte, set);
}

void append_percent_encoded(std::string& out, char byte, PercentEncodeSet set) {
  const auto value = static_cast<unsigned char>(byte);
  if (!in_percent_encode_set(value, set)) {
    out += byte;
    return;
  }
  out += '%';
  out += kUpperHexDigits[value >> 4U];
  out += kUpperHexDigits[value & 0x0FU];
}

void append_percent_encoded(std::string& out, std::string_view text, PercentEncodeSet set) {
  for (const char c : text) append_percent_encoded(out, c, set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace lumbra
