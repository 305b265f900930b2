// Where a target's firmware object is fetched from: the base URL, and the
// download URL built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "url/url.hpp"

namespace lumbra {

// `option` (--base-url), else `variable` (LUMBRA_FIRMWARE_BASE_URL), else the
// built-in default; each trimmed of Unicode white space, blank counting as
// absent. Returns the normalised https URL text, always ending with "/".
[[nodiscard]] Result<std::string> resolve_base_url(const std::optional<std::string>& option,
                                                   const std::optional<std::string>& variable);

// The base URL's text followed by "{name}-latest.firmware", parsed again.
[[nodiscard]] Result<Url> download_url_for(std::string_view base_url, std::string_view name);

}  // namespace lumbra
