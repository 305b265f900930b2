#include "url/domain.hpp"

#include "base/ascii.hpp"
#include "url/idna.hpp"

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

bool has_ace_label(std::string_view domain) {
  std::size_t start = 0;
  while (start <= domain.size()) {
    if (starts_with_ignoring_ascii_case(domain.substr(start), "xn--")) return true;
    const std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
  return false;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  // Nearly every host is ASCII without an "xn--" label, and for those the
  // whole processing comes down to lower-casing.
  Result<std::string> ascii =
      is_ascii(domain) && !has_ace_label(domain) ? Result<std::string>(ascii_lower(domain)) : idna_to_ascii(domain);
  if (!ascii) return UpdateError("invalid international domain name (" + ascii.error().message() + ")");
  if (ascii->empty()) return UpdateError("empty host");
  for (const char c : *ascii) {
    if (is_forbidden_domain_byte(c)) return UpdateError("invalid domain character");
  }
  return ascii;
}

}  // namespace lumbra
