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

// The kept binary's path for the staged file at `staged_path`: the same
// folder and suffix, ".kept." for ".tmp.".
[[nodiscard]] std::string kept_binary_path(std::string_view staged_path);

// Where a staged file is written and flushed before it is renamed to
// `staged_path`, on file systems that cannot make an unnamed file: the same
// folder and suffix, ".part." for ".tmp.".
[[nodiscard]] std::string partial_staged_path(std::string_view staged_path);

// Removes the staged files and kept binaries of `name` that earlier runs and
// jobs left in `bin_dir` (a killed run, a failed rename, a job that never ran
// or lost its power), so that repeated failures cannot fill the disk. Those
// staged less than `keep_younger_than` before `now_suffix` stay: a job queued
// to install them may still need them. Partial staged files always go: no job
// ever installs one. Best effort: what cannot be listed or removed stays.
void remove_leftover_staged_files(const std::string& bin_dir, std::string_view name,
                                  std::chrono::milliseconds keep_younger_than, std::uint64_t now_suffix);

}  // namespace lumbra
