#include "url/domain.hpp"

#include <idn2.h>

#include <array>
#include <memory>
#include <vector>

#include "base/ascii.hpp"

namespace lumbra {
namespace {

// How our domain processing stands to UTS #46 as the URL Standard sets it up
// (non-transitional, CheckHyphens off, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off, VerifyDnsLength off):
//
// libidn2 maps and normalises by UTS #46 but then holds every label to
// IDNA2008, and it has no switch for the hyphen and length checks. Labels in
// plain ASCII (not "xn--") need nothing but lower-casing, so we convert them
// ourselves and give libidn2 only the other labels, one at a time. That keeps
// "-x", "ab--c", 64-character ASCII labels and names longer than 253
// characters valid, as browsers have them. What remains different:
//  - symbols and punctuation that UTS #46 accepts but IDNA2008 forbids, such
//    as U+2603 SNOWMAN ("xn--n3h"), are rejected;
//  - an international label that starts or ends with "-", or has "--" in its
//    third and fourth places, is rejected;
//  - an international label longer than 63 characters in its "xn--" form is
//    rejected;
//  - libidn2 applies the Bidi rule to each label on its own, so an ASCII
//    label in a name that also holds a right-to-left label is not checked
//    against it.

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

bool is_punycode_label(std::string_view label) { return starts_with_ignoring_ascii_case(label, "xn--"); }

// Splits at the full stop and at the three other dots that UTS #46 maps to
// it (ideographic, fullwidth and halfwidth ideographic full stop).
std::vector<std::string_view> split_labels(std::string_view domain) {
  constexpr std::array<std::string_view, 3> kOtherDots = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < domain.size()) {
    std::size_t dot_length = domain[i] == '.' ? 1 : 0;
    for (const std::string_view dot : kOtherDots) {
      if (domain.substr(i).starts_with(dot)) dot_length = dot.size();
    }
    if (dot_length == 0) {
      ++i;
      continue;
    }
    labels.push_back(domain.substr(start, i - start));
    i += dot_length;
    start = i;
  }
  labels.push_back(domain.substr(start));
  return labels;
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

Result<std::string> international_label_to_ascii(std::string_view label) {
  const std::string input(label);
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, Idn2Free> output(raw);
  if (rc != IDN2_OK) return UpdateError("invalid international domain name");
  return std::string(output.get());
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string ascii;
  bool first = true;
  for (const std::string_view label : split_labels(domain)) {
    if (!first) ascii += '.';
    first = false;
    if (is_ascii(label) && !is_punycode_label(label)) {
      ascii += ascii_lower(label);
      continue;
    }
    Result<std::string> converted = international_label_to_ascii(label);
    if (!converted) return converted;
    ascii += *converted;
  }
  if (ascii.empty()) return UpdateError("empty host");
  for (const char c : ascii) {
    if (is_forbidden_domain_byte(c)) return UpdateError("invalid domain character");
  }
  return ascii;
}

}  // namespace lumbra
