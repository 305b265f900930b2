// Text helpers shared by the command line, the locations and the child
// process reports: UTF-8 validation, lossy decoding and Unicode trimming.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The parts one after another. Messages are built from many small pieces;
// one call with one allocation keeps each message's code small.
[[nodiscard]] std::string concat(std::initializer_list<std::string_view> parts);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with
// U+FFFD, as the Unicode standard recommends.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// The code points of `bytes`. A byte that does not start a valid sequence
// stands for itself, so any input gives a usable answer.
[[nodiscard]] std::vector<char32_t> code_points(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends of
// valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace lumbra
