// Where a target's firmware comes from and where it goes: the base URL, the
// download URL, the bin dir and the staged and installed paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "url.hpp"

namespace lumbra {

inline constexpr std::string_view kDefaultBinDir = "/data/brightloom/bin";

// --base-url, else LUMBRA_FIRMWARE_BASE_URL, else the built-in default; each
// trimmed of Unicode white space, blank counting as absent. Returns the
// normalised https URL text, always ending with "/".
[[nodiscard]] Result<std::string> resolve_base_url(const std::optional<std::string>& base_url);

// BRIGHTLOOM_BIN_DIR exactly as set (empty means the working directory),
// else the default bin dir.
[[nodiscard]] std::string resolve_bin_dir();

// Creates `bin_dir` and its missing parents with mode 0777 less the umask.
[[nodiscard]] Status create_bin_dir(const std::string& bin_dir);

// The base URL's text followed by "{name}-latest.firmware", parsed again.
[[nodiscard]] Result<Url> download_url_for(std::string_view base_url, std::string_view name);

// Milliseconds since the Unix epoch at `now`, truncated; 0 before the epoch.
[[nodiscard]] std::uint64_t staging_suffix(std::chrono::system_clock::time_point now);
[[nodiscard]] std::uint64_t staging_suffix();

// Joins by the POSIX rule: onto "" gives `name`; no second "/" after a
// trailing one.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// `text` with any password in what looks like user information removed, for
// texts that could not be parsed as a URL but are still shown.
[[nodiscard]] std::string redact_password(std::string_view text);

}  // namespace lumbra
