#include "url/idna_label.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "url/normalization.hpp"
#include "url/unicode_data.hpp"

namespace lumbra {
namespace {

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr std::uint8_t kViramaClass = 9;

template <typename... Classes>
bool is_one_of(BidiClass bidi, Classes... classes) {
  return ((bidi == classes) || ...);
}

bool is_right_to_left(char32_t cp) { return is_one_of(bidi_class(cp), BidiClass::R, BidiClass::AL, BidiClass::AN); }

bool has_right_to_left(std::u32string_view label) { return std::any_of(label.begin(), label.end(), is_right_to_left); }

// A zero width joiner must follow a virama; a zero width non-joiner may
// instead stand between a joining letter on its left (L or D) and one on its
// right (R or D), with only transparent ones around it.
bool joiner_in_context(std::u32string_view label, std::size_t i) {
  if (i > 0 && combining_class(label[i - 1]) == kViramaClass) return true;
  if (label[i] == kZeroWidthJoiner) return false;
  std::size_t before = i;
  while (before > 0 && joining_type(label[before - 1]) == JoiningType::T) --before;
  if (before == 0) return false;
  const JoiningType left = joining_type(label[before - 1]);
  if (left != JoiningType::L && left != JoiningType::D) return false;
  std::size_t after = i + 1;
  while (after < label.size() && joining_type(label[after]) == JoiningType::T) ++after;
  if (after == label.size()) return false;
  const JoiningType right = joining_type(label[after]);
  return right == JoiningType::R || right == JoiningType::D;
}

bool joiners_in_context(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if ((label[i] == kZeroWidthNonJoiner || label[i] == kZeroWidthJoiner) && !joiner_in_context(label, i)) {
      return false;
    }
  }
  return true;
}

// The last character that is not a non-spacing mark.
BidiClass end_class(std::u32string_view label) {
  for (std::size_t i = label.size(); i > 0; --i) {
    const BidiClass bidi = bidi_class(label[i - 1]);
    if (bidi != BidiClass::NSM) return bidi;
  }
  return BidiClass::NSM;
}

// RFC 5893, section 2, rules 1 to 6.
bool satisfies_bidi_rule(std::u32string_view label) {
  const BidiClass first = bidi_class(label.front());
  if (first == BidiClass::L) {
    const bool allowed = std::all_of(label.begin(), label.end(), [](char32_t cp) {
      using enum BidiClass;
      return is_one_of(bidi_class(cp), L, EN, ES, CS, ET, ON, BN, NSM);
    });
    return allowed && is_one_of(end_class(label), BidiClass::L, BidiClass::EN);
  }
  if (first != BidiClass::R && first != BidiClass::AL) return false;
  bool european = false;
  bool arabic = false;
  for (const char32_t cp : label) {
    using enum BidiClass;
    const BidiClass bidi = bidi_class(cp);
    if (!is_one_of(bidi, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM)) return false;
    european = european || bidi == EN;
    arabic = arabic || bidi == AN;
  }
  using enum BidiClass;
  return !(european && arabic) && is_one_of(end_class(label), R, AL, EN, AN);
}

// An LDH label (letters, digits, hyphens, no hyphen at either end) that
// starts with a digit breaks rule 1, yet RFC 5893 keeps a name with one safe
// as long as it does not follow a right-to-left label, and browsers accept
// such names ("1.xn--mhb").
bool is_digit_first_ldh_label(std::u32string_view label) {
  const auto ldh = [](char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-'; };
  return label.front() >= '0' && label.front() <= '9' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(), ldh);
}

std::optional<UpdateError> check_label(std::u32string_view label) {
  if (to_nfc(label) != label) return UpdateError("a label is not in Unicode normalization form C");
  if (label.starts_with(U"xn--")) return UpdateError("a label starts with xn-- twice");
  if (label.find(U'.') != std::u32string_view::npos) return UpdateError("a label holds a full stop");
  if (is_mark(label.front())) return UpdateError("a label starts with a combining mark");
  for (const char32_t cp : label) {
    const IdnaStatus status = idna_status(cp);
    if (status != IdnaStatus::valid && status != IdnaStatus::deviation) {
      return UpdateError("a label holds a character that domain names do not allow");
    }
  }
  if (!joiners_in_context(label)) return UpdateError("a zero width joiner or non-joiner is out of context");
  return std::nullopt;
}

}  // namespace

std::optional<UpdateError> check_labels(const std::vector<std::u32string>& labels) {
  for (const std::u32string& label : labels) {
    if (label.empty()) continue;
    if (std::optional<UpdateError> error = check_label(label)) return error;
  }
  const bool bidi_domain = std::any_of(labels.begin(), labels.end(), has_right_to_left);
  if (!bidi_domain) return std::nullopt;
  bool after_right_to_left = false;
  for (const std::u32string& label : labels) {
    if (label.empty()) continue;
    const bool exempt = !after_right_to_left && is_digit_first_ldh_label(label);
    if (!exempt && !satisfies_bidi_rule(label)) return UpdateError("a label breaks the Bidi rule");
    after_right_to_left = after_right_to_left || has_right_to_left(label);
  }
  return std::nullopt;
}

}  // namespace lumbra
