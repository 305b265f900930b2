#include "net/proxy_settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace lumbra {
namespace {

using Variables = ProxyVariables;

Url url(std::string_view text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return std::move(parsed).value();
}

TEST(ProxyFor, FollowsTheConventionalVariables) {
  struct Case {
    std::string what;
    Variables variables;
    std::string target;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"nothing set", {}, "https://fw.example/x", std::nullopt},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p1:3128"}}, "https://fw.example/x", "http://p1:3128/"},
      {"https_proxy alone", {{"https_proxy", "http://p2:3128"}}, "https://fw.example/x", "http://p2:3128/"},
      {"upper-case first",
       {{"HTTPS_PROXY", "http://p1:3128"}, {"https_proxy", "http://p2:3128"}},
       "https://fw.example/x",
       "http://p1:3128/"},
      {"blank upper-case",
       {{"HTTPS_PROXY", " \t "}, {"https_proxy", "http://p2:3128"}},
       "https://fw.example/x",
       "http://p2:3128/"},
      {"unusable upper-case",
       {{"HTTPS_PROXY", "ftp://p1/"}, {"https_proxy", "http://p2:3128"}},
       "https://fw.example/x",
       "http://p2:3128/"},
      {"no scheme means http",
       {{"HTTPS_PROXY", " proxy.lan:3128\n"}},
       "https://fw.example/x",
       "http://proxy.lan:3128/"},
      {"HTTP_PROXY is for http", {{"HTTP_PROXY", "http://p3:80"}}, "https://fw.example/x", std::nullopt},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", "http://p3:80"}}, "http://fw.example/x", "http://p3/"},
      {"not under CGI",
       {{"HTTP_PROXY", "http://p3:80"}, {"http_proxy", "http://p4:80"}, {"REQUEST_METHOD", "GET"}},
       "http://fw.example/x",
       std::nullopt},
      {"ALL_PROXY first",
       {{"ALL_PROXY", "socks5h://s:1080"}, {"HTTPS_PROXY", "http://p1:3128"}},
       "https://fw.example/x",
       "socks5h://s:1080"},
      {"all_proxy when ALL_PROXY is unusable",
       {{"ALL_PROXY", "::"}, {"all_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://p1:3128"}},
       "https://fw.example/x",
       "http://a:1/"},
      {"unusable ALL_PROXY gives way",
       {{"ALL_PROXY", ""}, {"HTTPS_PROXY", "http://p1:3128"}},
       "https://fw.example/x",
       "http://p1:3128/"},
      {"NO_PROXY names the host",
       {{"HTTPS_PROXY", "http://p1:3128"}, {"NO_PROXY", "other.example,fw.example"}},
       "https://fw.example/x",
       std::nullopt},
      {"no_proxy only when NO_PROXY is unset",
       {{"HTTPS_PROXY", "http://p1:3128"}, {"NO_PROXY", ""}, {"no_proxy", "fw.example"}},
       "https://fw.example/x",
       "http://p1:3128/"},
      {"no_proxy alone", {{"HTTPS_PROXY", "http://p1:3128"}, {"no_proxy", "*"}}, "https://fw.example/x", std::nullopt},
      {"credentials kept for the proxy",
       {{"HTTPS_PROXY", "http://u:p@p1:3128"}},
       "https://fw.example/x",
       "http://u:p@p1:3128/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proxy_for(url(c.target), c.variables), c.proxy);
  }
}

TEST(NoProxy, MatchesHostsDomainsAndAddresses) {
  struct Case {
    std::string list;
    std::string host;
    bool matches;
  };
  const Case cases[] = {
      {"*", "fw.example", true},
      {"", "fw.example", false},
      {"fw.example", "fw.example", true},
      {"fw.example", "cdn.fw.example", true},
      {".fw.example", "fw.example", true},
      {".fw.example", "cdn.fw.example", true},
      {"fw.example", "notfw.example", false},
      {"example", "fw.example", true},
      {"cdn.fw.example", "fw.example", false},
      {"FW.Example", "fw.example", true},
      {"a.example  b.example,\tfw.example", "fw.example", true},
      {"a.example,,b.example", "fw.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.9.8.7", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"127.0.0.0/8", "[::1]", false},
      {"0.0.1", "1.0.0.1", false},
      {"127.0.0.1/33", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host);
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches);
  }
}

}  // namespace
}  // namespace lumbra
