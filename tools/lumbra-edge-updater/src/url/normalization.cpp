#include "url/normalization.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "url/unicode_data.hpp"

namespace lumbra {
namespace {

// Hangul syllables decompose and compose by arithmetic, not by table.
constexpr char32_t kHangulBase = 0xAC00;
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kVowelBase = 0x1161;
constexpr char32_t kTrailBase = 0x11A7;
constexpr char32_t kLeadCount = 19;
constexpr char32_t kVowelCount = 21;
constexpr char32_t kTrailCount = 28;
constexpr char32_t kSyllablesPerLead = kVowelCount * kTrailCount;
constexpr char32_t kSyllableCount = kLeadCount * kSyllablesPerLead;

void append_decomposed(char32_t cp, std::u32string& out) {
  if (cp >= kHangulBase && cp < kHangulBase + kSyllableCount) {
    const char32_t index = cp - kHangulBase;
    out += static_cast<char32_t>(kLeadBase + index / kSyllablesPerLead);
    out += static_cast<char32_t>(kVowelBase + (index % kSyllablesPerLead) / kTrailCount);
    if (index % kTrailCount != 0) out += static_cast<char32_t>(kTrailBase + index % kTrailCount);
    return;
  }
  const std::optional<Decomposition> parts = canonical_decomposition(cp);
  if (!parts) {
    out += cp;
    return;
  }
  append_decomposed(parts->first, out);
  if (parts->second != 0) append_decomposed(parts->second, out);
}

// Sorts each run of non-starters by combining class, keeping equal classes in
// their order.
void order_canonically(std::u32string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (combining_class(text[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && combining_class(text[end]) != 0) ++end;
    std::stable_sort(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = end;
  }
}

std::optional<char32_t> compose(char32_t first, char32_t second) {
  if (first >= kLeadBase && first < kLeadBase + kLeadCount && second >= kVowelBase &&
      second < kVowelBase + kVowelCount) {
    return static_cast<char32_t>(kHangulBase +
                                 ((first - kLeadBase) * kVowelCount + (second - kVowelBase)) * kTrailCount);
  }
  if (first >= kHangulBase && first < kHangulBase + kSyllableCount && (first - kHangulBase) % kTrailCount == 0 &&
      second > kTrailBase && second < kTrailBase + kTrailCount) {
    return static_cast<char32_t>(first + (second - kTrailBase));
  }
  return primary_composite(first, second);
}

// Joins each character to the last starter before it unless a character in
// between blocks it (one of class 0, or of a class at least its own).
std::u32string compose_canonically(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  std::optional<std::size_t> starter;
  std::uint8_t last_class = 0;
  for (const char32_t cp : text) {
    const std::uint8_t cp_class = combining_class(cp);
    if (starter) {
      const bool adjacent = *starter + 1 == out.size();
      if (adjacent || (last_class != 0 && last_class < cp_class)) {
        if (const std::optional<char32_t> composite = compose(out[*starter], cp)) {
          out[*starter] = *composite;
          continue;
        }
      }
    }
    if (cp_class == 0) starter = out.size();
    last_class = cp_class;
    out += cp;
  }
  return out;
}

}  // namespace

std::u32string to_nfc(std::u32string_view text) {
  std::u32string decomposed;
  decomposed.reserve(text.size());
  for (const char32_t cp : text) append_decomposed(cp, decomposed);
  order_canonically(decomposed);
  return compose_canonically(decomposed);
}

}  // namespace lumbra
