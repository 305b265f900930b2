#include "firmware_location.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "run_update.hpp"
#include "support/captured_output.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace lumbra {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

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
      {std::nullopt, "\xff\xfe", "https://cdn.lumbra.example/Lumbra/"},  // not UTF-8: unset
      {"HTTPS://MIRROR.EXAMPLE:443/Fw", std::nullopt, "https://mirror.example/Fw/"},
      {"https://mirror.example", std::nullopt, "https://mirror.example/"},
      {"https://mirror.example/fw?x=1", std::nullopt, "https://mirror.example/fw?x=1/"},
      {"https://mirror.example:8443/fw/", std::nullopt, "https://mirror.example:8443/fw/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.variable) {
      env.set("LUMBRA_FIRMWARE_BASE_URL", *c.variable);
    } else {
      env.unset("LUMBRA_FIRMWARE_BASE_URL");
    }
    const auto resolved = resolve_base_url(c.option);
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
  ScopedEnv env;
  env.unset("LUMBRA_FIRMWARE_BASE_URL");
  for (const auto& c : cases) {
    const auto resolved = resolve_base_url(c.option);
    ASSERT_FALSE(resolved) << c.option;
    const std::string report = resolved.error().report();
    EXPECT_EQ(report.rfind(c.expected_report_start, 0), 0U) << report;
    EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
  }
  // "base_url must use https://" stands alone, without a cause.
  EXPECT_TRUE(resolve_base_url(std::string("http://m/")).error().causes().empty());
}

TEST(DownloadUrl, JoinsTextuallyAndParsesAgain) {
  const auto with_query = download_url_for("https://mirror.example/fw?x=1/", "keelhub");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(with_query->href(), "https://mirror.example/fw?x=1/keelhub-latest.firmware");

  const auto plain = download_url_for("https://u:p@mirror.example/Lumbra/", "mosaic-host");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->shown(), "https://u@mirror.example/Lumbra/mosaic-host-latest.firmware");
}

TEST(Paths, JoinByThePosixRule) {
  EXPECT_EQ(join_path("", "mosaic-host"), "mosaic-host");
  EXPECT_EQ(join_path("/data/bin/", "mosaic-host"), "/data/bin/mosaic-host");
  EXPECT_EQ(join_path("/data/bin", "mosaic-host"), "/data/bin/mosaic-host");
  EXPECT_EQ(join_path("/", "x"), "/x");
}

TEST(StagingSuffix, MillisecondsSinceEpochAndZeroBefore) {
  using std::chrono::system_clock;
  const auto at = [](std::int64_t ns) { return system_clock::time_point(std::chrono::nanoseconds(ns)); };
  EXPECT_EQ(staging_suffix(at(0)), 0U);
  EXPECT_EQ(staging_suffix(at(1'765'000'000'123'999'999)), 1'765'000'000'123U);
  EXPECT_EQ(staging_suffix(at(-1'000'000'000)), 0U);
  EXPECT_EQ(staging_suffix(at(-1)), 0U);
}

TEST(BinDir, ExactlyAsSetOrTheDefault) {
  ScopedEnv env;
  env.unset("BRIGHTLOOM_BIN_DIR");
  EXPECT_EQ(resolve_bin_dir(), "/data/brightloom/bin");
  env.set("BRIGHTLOOM_BIN_DIR", " /srv/bin/ ");
  EXPECT_EQ(resolve_bin_dir(), " /srv/bin/ ");
  env.set("BRIGHTLOOM_BIN_DIR", "");
  EXPECT_EQ(resolve_bin_dir(), "");
  env.set("BRIGHTLOOM_BIN_DIR", "/srv/\xff");
  EXPECT_EQ(resolve_bin_dir(), "/data/brightloom/bin");
}

TEST(BinDir, CreatesMissingParentsWithTheUmask) {
  TempDir dir;
  const std::string bin_dir = (dir.path() / "a" / "b" / "c").string() + "/";
  const mode_t old_mask = umask(027);
  const Status created = create_bin_dir(bin_dir);
  umask(old_mask);
  ASSERT_TRUE(created) << created.error().report();
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "a" / "b" / "c").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750U);
  EXPECT_TRUE(create_bin_dir(bin_dir)) << "an existing directory is fine";
  EXPECT_TRUE(create_bin_dir("")) << "the empty path needs nothing";
}

TEST(BinDir, ARegularFileInTheWayFails) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  const std::string in_place = (dir.path() / "file").string();
  const Status exists = create_bin_dir(in_place);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().report(), "Failed to create bin dir " + in_place + ": File exists");

  const std::string below = in_place + "/bin";
  const Status not_dir = create_bin_dir(below);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().report(), "Failed to create bin dir " + below + ": Not a directory");
}

TEST(RunUpdate, EarlyFailuresTouchNothingAndWriteNoProgress) {
  TempDir dir;
  const std::string bin_dir = (dir.path() / "bin").string();
  ScopedEnv env;
  env.set("BRIGHTLOOM_BIN_DIR", bin_dir).unset("LUMBRA_FIRMWARE_BASE_URL");

  struct Case {
    std::string name;
    std::optional<std::string> base_url;
    std::string report;
  };
  const Case cases[] = {
      {"Mosaic-Host", std::nullopt,
       "Unsupported binary 'Mosaic-Host'. Allowed: keelhub, lumbra-finder, lumbra-waygate-daemon, mosaic-host, "
       "mosaic-warmer, path-planner"},
      {"mosaic-host", "http://mirror.example/", "base_url must use https://"},
  };
  for (const auto& c : cases) {
    std::string out;
    Status status;
    {
      testing::CapturedOutput captured;
      status = run_update(c.name, c.base_url, true);
      out = captured.out();
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().report(), c.report);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::filesystem::exists(bin_dir)) << "nothing may be created before the base URL is accepted";
  }
}

TEST(RedactPassword, HidesWhatLooksLikeAPassword) {
  EXPECT_EQ(redact_password("https://u:secret@h:99999/"), "https://u@h:99999/");
  EXPECT_EQ(redact_password("https://:secret@h/"), "https://@h/");
  EXPECT_EQ(redact_password("mirror.example/fw/"), "mirror.example/fw/");
  EXPECT_EQ(redact_password("https://h/a:b@c"), "https://h/a:b@c");
}

}  // namespace
}  // namespace lumbra
