// The Unicode properties that international domain names need, read from the
// generated tables (url/unicode_tables.hpp, Unicode 17.0.0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumbra {

// The IDNA status of a code point with UseSTD3ASCIIRules off: its
// "disallowed_STD3" statuses count as valid and mapped.
enum class IdnaStatus : std::uint8_t { valid, deviation, disallowed, ignored, mapped };

// Appends what the IDNA mapping makes of `cp` to `out`: the code point itself
// unless it is mapped or ignored. Deviations are kept.
IdnaStatus append_idna_mapped(char32_t cp, std::u32string& out);
[[nodiscard]] IdnaStatus idna_status(char32_t cp);

// Bidi classes the Bidi rule names; the rest are `other`.
enum class BidiClass : std::uint8_t { L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM, other };
enum class JoiningType : std::uint8_t { U, L, R, D, T, C };

[[nodiscard]] BidiClass bidi_class(char32_t cp);
[[nodiscard]] JoiningType joining_type(char32_t cp);
[[nodiscard]] bool is_mark(char32_t cp);
[[nodiscard]] std::uint8_t combining_class(char32_t cp);

// The canonical decomposition of `cp` one level deep: one or two code points
// (`second` is 0 for one), Hangul syllables left out.
struct Decomposition {
  char32_t first;
  char32_t second;
};
[[nodiscard]] std::optional<Decomposition> canonical_decomposition(char32_t cp);
// The primary composite of two code points, Hangul syllables left out.
[[nodiscard]] std::optional<char32_t> primary_composite(char32_t first, char32_t second);

}  // namespace lumbra
