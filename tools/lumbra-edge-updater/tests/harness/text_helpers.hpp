// Small text helpers for assertions on what a program wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumbra::testing {

// Lower-case hexadecimal of every byte, for comparing binary bodies readably.
std::string hex(std::string_view bytes);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace lumbra::testing
