// Fetching a firmware object over HTTPS and checking that it looks like one.
#pragma once

#include <string>

#include "error.hpp"
#include "url.hpp"

namespace lumbra {

// GETs `url` with a fresh HTTP client and returns the whole body once it has
// a success status, is not empty and starts with the ELF signature.
[[nodiscard]] Result<std::string> download_firmware(const Url& url);

}  // namespace lumbra
