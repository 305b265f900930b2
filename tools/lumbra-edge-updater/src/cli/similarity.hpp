// Jaro similarity, used to suggest the option a mistyped one was meant to be.
#pragma once

#include <string_view>

namespace lumbra {

// The Jaro similarity of two UTF-8 texts, compared code point by code point:
// 1.0 for equal texts (and for two empty ones), 0.0 when nothing matches.
[[nodiscard]] double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace lumbra
