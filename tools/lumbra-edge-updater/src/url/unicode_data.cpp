#include "url/unicode_data.hpp"

#include <algorithm>
#include <span>

#include "url/unicode_tables.hpp"

namespace lumbra {
namespace {

namespace tables = unicode_tables;
using tables::IdnaKind;

// The index of the run that holds `cp`: the last whose first code point is at
// most `cp`. Every table starts at U+0000.
template <typename Word>
std::size_t run_index(std::span<const Word> runs, unsigned shift, char32_t cp) {
  const auto after = std::partition_point(runs.begin(), runs.end(),
                                          [&](Word word) { return (word >> shift) <= static_cast<Word>(cp); });
  return static_cast<std::size_t>(after - runs.begin()) - 1;
}

constexpr unsigned kIdnaKindBits = 3;
constexpr unsigned kPropertyBits = 8;

IdnaKind idna_kind(std::uint32_t word) { return static_cast<IdnaKind>(word & ((1U << kIdnaKindBits) - 1)); }

char32_t run_start(std::uint32_t word) { return static_cast<char32_t>(word >> kIdnaKindBits); }

// Decodes one code point of the generated UTF-8 (always well formed) and
// moves past it.
char32_t next_code_point(std::span<const unsigned char>& bytes) {
  const unsigned char lead = bytes.front();
  std::size_t length = 1;
  char32_t cp = lead;
  if (lead >= 0xF0) {
    length = 4;
    cp = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    length = 2;
    cp = lead & 0x1FU;
  }
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6U) | (bytes[i] & 0x3FU);
  bytes = bytes.subspan(length);
  return cp;
}

// The record `skip` records after `offset` in the mapping stream.
std::span<const unsigned char> mapping_record(std::size_t offset, char32_t skip) {
  const std::span<const unsigned char> stream = tables::idna_mapping_stream();
  for (char32_t i = 0; i < skip; ++i) offset += 1U + stream[offset];
  return stream.subspan(offset + 1, stream[offset]);
}

IdnaStatus status_of(IdnaKind kind) {
  switch (kind) {
    case IdnaKind::valid: return IdnaStatus::valid;
    case IdnaKind::deviation: return IdnaStatus::deviation;
    case IdnaKind::disallowed: return IdnaStatus::disallowed;
    case IdnaKind::ignored: return IdnaStatus::ignored;
    default: return IdnaStatus::mapped;
  }
}

std::uint32_t property_word(char32_t cp) {
  const std::span<const std::uint32_t> runs = tables::property_runs();
  return runs[run_index(runs, kPropertyBits, cp)];
}

constexpr std::uint64_t kCodePointMask = 0x1FFFFF;
constexpr unsigned kFirstShift = 21;
constexpr unsigned kSecondShift = 42;

char32_t decomposed(std::uint64_t word) { return static_cast<char32_t>(word & kCodePointMask); }
char32_t first_part(std::uint64_t word) { return static_cast<char32_t>((word >> kFirstShift) & kCodePointMask); }
char32_t second_part(std::uint64_t word) { return static_cast<char32_t>((word >> kSecondShift) & kCodePointMask); }

}  // namespace

IdnaStatus append_idna_mapped(char32_t cp, std::u32string& out) {
  const std::span<const std::uint32_t> runs = tables::idna_runs();
  const std::size_t index = run_index(runs, kIdnaKindBits, cp);
  const IdnaKind kind = idna_kind(runs[index]);
  const char32_t distance = cp - run_start(runs[index]);
  switch (kind) {
    case IdnaKind::ignored: break;
    case IdnaKind::pairs:
      out += static_cast<char32_t>(distance % 2 == 0 ? cp + 1 : cp);
      return distance % 2 == 0 ? IdnaStatus::mapped : IdnaStatus::valid;
    case IdnaKind::mapped:
    case IdnaKind::shifted: {
      const bool shifted = kind == IdnaKind::shifted;
      std::span<const unsigned char> record = mapping_record(tables::idna_run_offsets()[index], shifted ? 0 : distance);
      if (shifted) {
        out += static_cast<char32_t>(next_code_point(record) + distance);
        break;
      }
      while (!record.empty()) out += next_code_point(record);
      break;
    }
    default: out += cp; break;
  }
  return status_of(kind);
}

IdnaStatus idna_status(char32_t cp) {
  std::u32string ignored;
  return append_idna_mapped(cp, ignored);
}

BidiClass bidi_class(char32_t cp) { return static_cast<BidiClass>((property_word(cp) >> 4U) & 0xFU); }

JoiningType joining_type(char32_t cp) { return static_cast<JoiningType>((property_word(cp) >> 1U) & 0x7U); }

bool is_mark(char32_t cp) { return (property_word(cp) & 1U) != 0; }

std::uint8_t combining_class(char32_t cp) {
  const std::span<const std::uint32_t> runs = tables::combining_class_runs();
  return static_cast<std::uint8_t>(runs[run_index(runs, kPropertyBits, cp)] & 0xFFU);
}

std::optional<Decomposition> canonical_decomposition(char32_t cp) {
  const std::span<const std::uint64_t> words = tables::decompositions();
  const auto found =
      std::partition_point(words.begin(), words.end(), [&](std::uint64_t word) { return decomposed(word) < cp; });
  if (found == words.end() || decomposed(*found) != cp) return std::nullopt;
  return Decomposition{first_part(*found), second_part(*found)};
}

std::optional<char32_t> primary_composite(char32_t first, char32_t second) {
  const std::span<const std::uint64_t> words = tables::decompositions();
  const std::span<const std::uint16_t> order = tables::composition_order();
  const auto parts = [&](std::uint16_t index) {
    return std::pair(first_part(words[index]), second_part(words[index]));
  };
  const auto found = std::partition_point(order.begin(), order.end(),
                                          [&](std::uint16_t index) { return parts(index) < std::pair(first, second); });
  if (found == order.end() || parts(*found) != std::pair(first, second)) return std::nullopt;
  return decomposed(words[*found]);
}

}  // namespace lumbra
