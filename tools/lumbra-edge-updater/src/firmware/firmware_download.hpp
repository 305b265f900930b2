// Fetching a firmware object over HTTPS and checking that it looks like one.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/page_aligned.hpp"
#include "url/url.hpp"

namespace lumbra {

// GETs `url` with a fresh HTTP client and returns the whole body once it has
// a success status, is not empty and starts with the ELF signature. The body
// is page-aligned so that staging can hand it to the disk without a copy.
[[nodiscard]] Result<PageAlignedBytes> download_firmware(const Url& url);

}  // namespace lumbra
