#include "url_domain.hpp"

#include <idn2.h>

#include <memory>

namespace lumbra {
namespace {

bool is_forbidden_domain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_punycode_label(std::string_view domain) {
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    const std::string_view label = domain.substr(start, end - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

Result<std::string> idna_to_ascii(std::string_view domain) {
  const std::string input(domain);
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, Idn2Free> output(raw);
  if (rc != IDN2_OK) return UpdateError("invalid international domain name");
  return std::string(output.get());
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string ascii;
  if (is_ascii(domain) && !has_punycode_label(domain)) {
    // Plain ASCII names need no IDNA processing beyond lower-casing.
    ascii.reserve(domain.size());
    for (const char c : domain) ascii += ascii_lower(c);
  } else {
    Result<std::string> converted = idna_to_ascii(domain);
    if (!converted) return converted;
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return UpdateError("empty host");
  for (const char c : ascii) {
    if (is_forbidden_domain_byte(c)) return UpdateError("invalid domain character");
  }
  return ascii;
}

}  // namespace lumbra
