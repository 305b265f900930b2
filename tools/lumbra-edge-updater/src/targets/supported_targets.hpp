// The six service binaries this tool updates, in their fixed order: the order
// of --all (before keelhub moves last) and of the "Allowed:" list.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lumbra {

inline constexpr std::array<std::string_view, 6> kSupportedBinaries = {
    "keelhub", "lumbra-finder", "lumbra-waygate-daemon", "mosaic-host", "mosaic-warmer", "path-planner"};

inline constexpr std::string_view kKeelhub = "keelhub";

// Whole, byte-for-byte, case-sensitive comparison.
[[nodiscard]] bool is_supported_binary(std::string_view name);

// "Unsupported binary '{name}'. Allowed: keelhub, lumbra-finder, ..."
[[nodiscard]] std::string unsupported_binary_message(std::string_view name);

}  // namespace lumbra
