#include "url/punycode.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace lumbra {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr char32_t kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The threshold of the digit at position k of a number.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

std::optional<std::uint32_t> digit_value(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
  return std::nullopt;
}

char digit_char(std::uint32_t digit) { return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26)); }

bool is_scalar_value(std::uint32_t value) { return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF); }

// Reads one variable-length number starting at `pos` and adds it, weighted,
// to `i`.
bool read_number(std::string_view encoded, std::size_t& pos, std::uint32_t bias, std::uint32_t& i) {
  std::uint32_t weight = 1;
  for (std::uint32_t k = kBase;; k += kBase) {
    if (pos >= encoded.size()) return false;
    const std::optional<std::uint32_t> digit = digit_value(encoded[pos++]);
    if (!digit || *digit > (kMax - i) / weight) return false;
    i += *digit * weight;
    const std::uint32_t t = threshold(k, bias);
    if (*digit < t) return true;
    if (weight > kMax / (kBase - t)) return false;
    weight *= kBase - t;
  }
}

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view encoded) {
  std::u32string out;
  const std::size_t delimiter = encoded.rfind(kDelimiter);
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (const char c : encoded.substr(0, delimiter)) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(c);
    }
    pos = delimiter + 1;
  }
  std::uint32_t n = kInitialN;
  std::uint32_t i = 0;
  std::uint32_t bias = kInitialBias;
  while (pos < encoded.size()) {
    const std::uint32_t old_i = i;
    if (!read_number(encoded, pos, bias, i)) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMax - n) return std::nullopt;
    n += i / length;
    i %= length;
    if (!is_scalar_value(n)) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> punycode_encode(std::u32string_view label) {
  std::string out;
  for (const char32_t cp : label) {
    if (cp < kInitialN) out += static_cast<char>(cp);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += kDelimiter;
  std::uint32_t handled = basic;
  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    std::uint32_t next = kMax;
    for (const char32_t cp : label) {
      if (cp >= n) next = std::min<std::uint32_t>(next, cp);
    }
    if (next - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (next - n) * (handled + 1);
    n = next;
    for (const char32_t cp : label) {
      if (cp < n && ++delta == 0) return std::nullopt;
      if (cp != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out += digit_char(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit_char(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace lumbra
