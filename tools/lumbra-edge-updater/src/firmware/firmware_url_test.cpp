#include "firmware/firmware_url.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(BaseUrl, PrecedenceAndTrimming) {
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> variable;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://cdn.lumbra.example/Lumbra/"},
      {"", std::nullopt, "https://cdn.lumbra.example/Lumbra/"},
      {" \t\u3000", "  https://env.example/fw \n", "https://env.example/fw/"},
      {"https://cli.example/a/", "https://env.example/b/", "https://cli.example/a/"},
      {"\n https://cli.example/x \n", "not even a url", "https://cli.example/x/"},
      {"HTTPS://MIRROR.EXAMPLE:443/Fw", std::nullopt, "https://mirror.example/Fw/"},
      {"https://mirror.example", std::nullopt, "https://mirror.example/"},
      {"https://mirror.example/fw?x=1", std::nullopt, "https://mirror.example/fw?x=1/"},
      {"https://mirror.example:8443/fw/", std::nullopt, "https://mirror.example:8443/fw/"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_base_url(c.option, c.variable);
    ASSERT_TRUE(resolved) << resolved.error().report();
    EXPECT_EQ(*resolved, c.expected);
  }
}

TEST(BaseUrl, Errors) {
  struct Case {
    std::string option;
    std::string expected_report_start;
  };
  const Case cases[] = {
      {"http://mirror.example/", "base_url must use https://"},
      {"localhost:8080/fw", "base_url must use https://"},
      {"ftp://mirror.example/", "base_url must use https://"},
      {"mirror.example/fw/", "Invalid base_url 'mirror.example/fw/': "},
      {"https://user:hunter2@mirror.example:99999/", "Invalid base_url 'https://user@mirror.example:99999/': "},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_base_url(c.option, std::nullopt);
    ASSERT_FALSE(resolved) << c.option;
    const std::string report = resolved.error().report();
    EXPECT_EQ(report.rfind(c.expected_report_start, 0), 0U) << report;
    EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
  }
  // "base_url must use https://" stands alone, without a cause.
  EXPECT_TRUE(resolve_base_url(std::string("http://m/"), std::nullopt).error().causes().empty());
}

TEST(DownloadUrl, JoinsTextuallyAndParsesAgain) {
  const auto with_query = download_url_for("https://mirror.example/fw?x=1/", "keelhub");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(with_query->href(), "https://mirror.example/fw?x=1/keelhub-latest.firmware");

  const auto plain = download_url_for("https://u:p@mirror.example/Lumbra/", "mosaic-host");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->shown(), "https://u@mirror.example/Lumbra/mosaic-host-latest.firmware");
}

}  // namespace
}  // namespace lumbra
