#include "net/proxy_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace lumbra {
namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool is_proxy_scheme(std::string_view scheme) {
  return std::find(kProxySchemes.begin(), kProxySchemes.end(), scheme) != kProxySchemes.end();
}

std::optional<std::string> proxy_url_if_usable(const Result<Url>& parsed) {
  if (!parsed || !is_proxy_scheme(parsed->scheme()) || parsed->hostname().empty()) return std::nullopt;
  return parsed->href();
}

const std::string* value_of(const ProxyVariables& env, std::string_view name) {
  const auto found = env.find(name);
  return found == env.end() ? nullptr : &found->second;
}

// The first usable value of `upper`, else of `lower`.
std::optional<std::string> proxy_from(const ProxyVariables& env, std::string_view upper, std::string_view lower) {
  if (const auto* value = value_of(env, upper)) {
    if (auto proxy = usable_proxy_url(*value)) return proxy;
  }
  if (const auto* value = value_of(env, lower)) return usable_proxy_url(*value);
  return std::nullopt;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An IPv4 or IPv6 address in network byte order: 4 or 16 bytes.
using IpBytes = std::vector<std::uint8_t>;

std::optional<IpBytes> parse_ip(std::string_view text) {
  const std::string terminated(strip_brackets(text));
  IpBytes v4(4);
  if (inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) return v4;
  IpBytes v6(16);
  if (inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

bool same_prefix(const IpBytes& a, const IpBytes& b, unsigned bits) {
  for (std::size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned take = std::min(bits, 8U);
    const auto mask = static_cast<std::uint8_t>(0xFFU << (8U - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, std::string_view host, const std::optional<IpBytes>& host_ip) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = parse_ip(entry.substr(0, slash));
    const std::string_view bits_text = entry.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    if (!network || !host_ip || ec != std::errc() || end != bits_text.data() + bits_text.size()) return false;
    return network->size() == host_ip->size() && bits <= network->size() * 8 && same_prefix(*network, *host_ip, bits);
  }
  if (const auto ip = parse_ip(entry)) return host_ip && *ip == *host_ip;
  if (host_ip) return false;  // a domain never names an address
  if (entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> usable_proxy_url(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto proxy = proxy_url_if_usable(parse_url(trimmed))) return proxy;
  // "proxy.lan:3128" parses with the scheme "proxy.lan"; people mean a host.
  if (trimmed.find("://") != std::string_view::npos) return std::nullopt;
  return proxy_url_if_usable(parse_url("http://" + std::string(trimmed)));
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  const std::string lowered_host = ascii_lower(host);
  const auto host_ip = parse_ip(lowered_host);
  const std::string lowered_list = ascii_lower(list);
  std::string_view rest = lowered_list;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(", \t\r\n");
    const std::string_view entry = rest.substr(0, end);
    if (!entry.empty() && entry_matches(entry, lowered_host, host_ip)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::optional<std::string> proxy_for(const Url& url, const ProxyVariables& env) {
  auto proxy = proxy_from(env, "ALL_PROXY", "all_proxy");
  if (!proxy && url.scheme() == "https") proxy = proxy_from(env, "HTTPS_PROXY", "https_proxy");
  const bool cgi = value_of(env, "REQUEST_METHOD") != nullptr;
  if (!proxy && url.scheme() == "http" && !cgi) proxy = proxy_from(env, "HTTP_PROXY", "http_proxy");
  if (!proxy) return std::nullopt;

  const auto* no_proxy = value_of(env, "NO_PROXY");
  if (no_proxy == nullptr) no_proxy = value_of(env, "no_proxy");
  if (no_proxy != nullptr && no_proxy_matches(*no_proxy, url.hostname())) return std::nullopt;
  return proxy;
}

}  // namespace lumbra
