// Choosing the proxy for a download from the conventional environment
// variables. libcurl reads these variables by rules of its own, so the choice
// is made here and handed to the client whole.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace lumbra {

// The variables that choose a proxy.
inline constexpr std::array<const char*, 9> kProxyVariableNames = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                                   "https_proxy", "HTTP_PROXY", "http_proxy",
                                                                   "NO_PROXY",    "no_proxy",   "REQUEST_METHOD"};

// Those of kProxyVariableNames that are set (and valid UTF-8), with their
// values, as the environment held them when a target's update began.
using ProxyVariables = std::map<std::string, std::string, std::less<>>;

// The proxy URL for a request to `url`, or nothing for a direct connection.
// ALL_PROXY comes first when it holds a usable proxy URL, then HTTPS_PROXY
// (https) or HTTP_PROXY (http, and only outside a CGI environment, which
// REQUEST_METHOD marks). A lower-case variable is read only when its
// upper-case twin is unset, blank or not a usable proxy URL. Hosts named by
// NO_PROXY (or no_proxy, when NO_PROXY is unset) are reached directly.
[[nodiscard]] std::optional<std::string> proxy_for(const Url& url, const ProxyVariables& env);

// The proxy URL `text` stands for, or nothing when it is not one: blank,
// unparsable, without a host, or of a scheme no proxy speaks. A text without
// a scheme ("proxy.lan:3128") means an HTTP proxy.
[[nodiscard]] std::optional<std::string> usable_proxy_url(std::string_view text);

// Whether the NO_PROXY list `list` (entries separated by commas or blanks)
// names `host` (a URL's serialised host): "*" names every host; a domain,
// with or without a leading ".", names itself and its subdomains; an IP
// address names itself and a CIDR block ("10.0.0.0/8") its addresses.
[[nodiscard]] bool no_proxy_matches(std::string_view list, std::string_view host);

}  // namespace lumbra
