#include "progress/json_event.hpp"

#include "base/hex.hpp"

namespace lumbra {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out += kLowerHexDigits[byte >> 4];
          out += kLowerHexDigits[byte & 0x0F];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const JsonValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    append_json_string(out, *text);
  } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    out += std::to_string(*number);
  } else {
    const auto& list = std::get<std::vector<std::string>>(value);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, list[i]);
    }
    out += ']';
  }
}

}  // namespace

std::string json_text(const JsonEvent& event) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : event) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    append_json_value(out, value);
  }
  out += "}\n";
  return out;
}

}  // namespace lumbra
