#include "url/idna.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "url/idna_label.hpp"
#include "url/normalization.hpp"
#include "url/punycode.hpp"
#include "url/unicode_data.hpp"

namespace lumbra {
namespace {

constexpr std::u32string_view kAcePrefix = U"xn--";

bool is_ascii(std::u32string_view label) {
  return std::all_of(label.begin(), label.end(), [](char32_t cp) { return cp < 0x80; });
}

std::vector<std::u32string> split_labels(const std::u32string& domain) {
  std::vector<std::u32string> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find(U'.', start);
    labels.push_back(domain.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start));
    if (dot == std::u32string::npos) return labels;
    start = dot + 1;
  }
}

// An "xn--" label replaced by what its Punycode stands for, which must be a
// label outside ASCII.
std::optional<UpdateError> decode_ace_label(std::u32string& label) {
  if (!is_ascii(label)) return UpdateError("an xn-- label holds a character outside ASCII");
  const std::string encoded(label.begin() + static_cast<std::ptrdiff_t>(kAcePrefix.size()), label.end());
  std::optional<std::u32string> decoded = punycode_decode(encoded);
  if (!decoded) return UpdateError("an xn-- label is not valid Punycode");
  if (is_ascii(*decoded)) return UpdateError("an xn-- label stands for a label in ASCII");
  label = std::move(*decoded);
  return std::nullopt;
}

Result<std::string> encode_label(const std::u32string& label) {
  if (is_ascii(label)) return std::string(label.begin(), label.end());
  const std::optional<std::string> encoded = punycode_encode(label);
  if (!encoded) return UpdateError("a label is too long for Punycode");
  return "xn--" + *encoded;
}

}  // namespace

Result<std::string> idna_to_ascii(std::string_view domain) {
  std::u32string mapped;
  for (const char32_t cp : code_points(domain)) append_idna_mapped(cp, mapped);
  std::vector<std::u32string> labels = split_labels(to_nfc(mapped));

  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!labels[i].starts_with(kAcePrefix)) continue;
    if (std::optional<UpdateError> error = decode_ace_label(labels[i])) return std::move(*error);
  }
  if (std::optional<UpdateError> error = check_labels(labels)) return std::move(*error);

  std::string ascii;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) ascii += '.';
    Result<std::string> label = encode_label(labels[i]);
    if (!label) return label;
    ascii += *label;
  }
  return ascii;
}

}  // namespace lumbra
