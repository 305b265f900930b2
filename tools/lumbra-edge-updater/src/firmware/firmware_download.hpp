// Fetching a firmware object over HTTPS and checking that it looks like one.
#pragma once

#include <cstdint>

#include "base/byte_sink.hpp"
#include "base/error.hpp"
#include "net/proxy_settings.hpp"
#include "url/url.hpp"

namespace lumbra {

// GETs `url` with a fresh HTTP client, through the proxy that `proxies`
// choose, handing the body to `body` as it arrives; returns the body's length
// once it has a success status, has been read whole, is not empty and starts
// with the ELF signature.
[[nodiscard]] Result<std::uint64_t> download_firmware(const Url& url, const ProxyVariables& proxies, ByteSink& body);

}  // namespace lumbra
