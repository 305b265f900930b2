#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lumbra::parse_url;

struct Case {
  std::string input;
  std::string expected;
};

TEST(Url, NormalisesTheFormsABaseUrlTakes) {
  const std::vector<Case> cases = {
      {"HTTPS://MIRROR.EXAMPLE:443/Fw", "https://mirror.example/Fw"},
      {"https://mirror.example", "https://mirror.example/"},
      {"https://mirror.example:8443/fw/", "https://mirror.example:8443/fw/"},
      {"https://mirror.example/fw?x=1/keelhub-latest.firmware",
       "https://mirror.example/fw?x=1/keelhub-latest.firmware"},
      {"https://mirror.example/a/./b/../c/%2e%2E/d", "https://mirror.example/a/d"},
      {"https://mirror.example/a b/\xC3\xA9?q r#f g", "https://mirror.example/a%20b/%C3%A9?q%20r#f%20g"},
      {"  https://mirror.ex\tample/\n ", "https://mirror.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:FFFF:0A00:0001]:8080/", "https://[::ffff:a00:1]:8080/"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://us%20er:p@ss@mirror.example/", "https://us%20er:p%40ss@mirror.example/"},
      // Bytes that are not UTF-8 read as U+FFFD, as in a browser.
      {"https://mirror.example/\xFF", "https://mirror.example/%EF%BF%BD"},
  };
  for (const Case& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->href(), c.expected) << c.input;
  }
}

TEST(Url, KeepsTheComponentsApart) {
  const auto url = parse_url("https://user:pa%20ss@[::1]:8443/dir/file.firmware?a=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pa%20ss");
  EXPECT_EQ(lumbra::percent_decode(url->password()), "pa ss");
  EXPECT_EQ(url->hostname(), "[::1]");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->pathname(), "/dir/file.firmware");
  EXPECT_EQ(url->query(), "a=1");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_EQ(url->href_without_credentials(), "https://[::1]:8443/dir/file.firmware?a=1#top");
}

TEST(Url, PercentDecodingLeavesMalformedEscapesAlone) {
  const std::vector<Case> cases = {
      {"p%40ss%3A", "p@ss:"}, {"%zz%4", "%zz%4"}, {"%%41", "%A"}, {"%c3%A9", "\xC3\xA9"}, {"%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(lumbra::percent_decode(c.input), c.expected) << c.input;
}

TEST(Url, ShownFormLeavesThePasswordOut) {
  const std::vector<Case> cases = {
      {"https://user:pw@h/", "https://user@h/"},
      {"https://:pw@h/", "https://h/"},
      {"https://user@h/", "https://user@h/"},
      {"https://h/", "https://h/"},
  };
  for (const Case& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->shown(), c.expected) << c.input;
  }
}

TEST(Url, ATextWithoutSchemeSlashesIsStillAnAbsoluteUrl) {
  const auto url = parse_url("localhost:8080/fw");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "localhost");
  EXPECT_EQ(url->href(), "localhost:8080/fw");
}

TEST(Url, SaysWhatIsWrong) {
  const std::vector<Case> cases = {
      {"mirror.example/fw/", "relative URL without a base"},
      {"/fw/", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://mirror.example:65536/", "invalid port number"},
      {"https://mirror.example:44x/", "invalid port number"},
      {"https://[::1::2]/", "invalid IPv6 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://mirror example/", "invalid domain character"},
      {"https://a%2Fb/fw", "invalid domain character"},
      {"https:///", "empty host"},
      {"https://user@/fw", "empty host"},
      {"https://", "empty host"},
      {"https://xn--a.example/",
       "invalid international domain name (a label holds a character that domain names do not allow)"},
  };
  for (const Case& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error().message(), c.expected) << c.input;
    EXPECT_TRUE(url.error().causes().empty()) << c.input;
  }
}

}  // namespace
