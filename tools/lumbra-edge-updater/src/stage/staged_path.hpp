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

// How long a staged file may still be needed by a job queued to install it:
// the job waits 2 s, then stops its service, which systemd allows 90 s.
inline constexpr std::chrono::milliseconds kQueuedJobGrace = std::chrono::minutes(10);

// Removes the staged files of `name` that earlier runs left in `bin_dir` (a
// killed run, a failed rename, a job that never ran), so that repeated
// failures cannot fill the disk. With `keep_young` (a target whose staged
// file a queued job installs later), files staged less than kQueuedJobGrace
// before `now_suffix` stay. Best effort: what cannot be listed or removed
// stays.
void remove_leftover_staged_files(const std::string& bin_dir, std::string_view name, bool keep_young,
                                  std::uint64_t now_suffix);

}  // namespace lumbra
