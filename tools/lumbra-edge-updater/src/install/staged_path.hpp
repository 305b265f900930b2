// The name a target's firmware is staged under, next to its installed binary:
// "{name}.tmp.{suffix}", the suffix taken from the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra {

// Milliseconds since the Unix epoch at `now`, truncated; 0 before the epoch.
[[nodiscard]] std::uint64_t staging_suffix(std::chrono::system_clock::time_point now);
[[nodiscard]] std::uint64_t staging_suffix();

// `bin_dir` joined with "{name}.tmp.{suffix}".
[[nodiscard]] std::string staged_file_path(std::string_view bin_dir, std::string_view name, std::uint64_t suffix);

}  // namespace lumbra
