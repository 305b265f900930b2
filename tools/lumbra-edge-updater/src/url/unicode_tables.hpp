// The Unicode data that international domain names need, as compact tables
// generated at build time from the files in url/unicode/ (Unicode 17.0.0)
// by url/unicode/generate_tables.py. url/unicode_data.hpp reads them.
//
// Every "runs" table is sorted by its first code point, which sits in the high
// bits of each word; a run lasts until the next one starts. The properties are
// exact for the characters a domain label may keep (IDNA status valid or
// deviation); any other character makes its label fail, whatever they say.
#pragma once

#include <cstdint>
#include <span>

namespace lumbra::unicode_tables {

// What the IDNA mapping does to the code points of a run: the low three bits
// of each idna_runs() word, the first code point above them.
enum class IdnaKind : std::uint8_t {
  valid,       // kept
  deviation,   // kept (processing is not transitional)
  disallowed,  // kept, and the label fails
  ignored,     // removed
  mapped,      // each code point replaced by its own record, in order
  shifted,     // each code point moved by the same distance as the first
  pairs,       // first, third, ... code point replaced by the one after it
};

// Per run, where its records start in idna_mapping_stream().
[[nodiscard]] std::span<const std::uint32_t> idna_runs();
[[nodiscard]] std::span<const std::uint16_t> idna_run_offsets();
// Records: one byte of length, then that many bytes of UTF-8.
[[nodiscard]] std::span<const unsigned char> idna_mapping_stream();

// Bits 4 to 7 the bidi class, 1 to 3 the joining type, bit 0 whether the
// general category is Mark; the first code point in bits 8 and up.
[[nodiscard]] std::span<const std::uint32_t> property_runs();
// The canonical combining class in bits 0 to 7.
[[nodiscard]] std::span<const std::uint32_t> combining_class_runs();

// Canonical decompositions, sorted by the code point decomposed: bits 0 to 20
// that code point, 21 to 41 the first of its parts, 42 to 62 the second (0 for
// a single part), bit 63 set when the two parts compose back to it.
[[nodiscard]] std::span<const std::uint64_t> decompositions();
// Indices of the composing decompositions, sorted by their two parts.
[[nodiscard]] std::span<const std::uint16_t> composition_order();

}  // namespace lumbra::unicode_tables
