#include "run/update_settings.hpp"

#include <gtest/gtest.h>

#include "harness/scoped_env.hpp"

namespace lumbra {
namespace {

using testing::ScopedEnv;

TEST(UpdateSettings, ReadFromTheEnvironmentAsItIsNow) {
  ScopedEnv env;
  env.set("LUMBRA_FIRMWARE_BASE_URL", " https://env.example/fw ").set("BRIGHTLOOM_BIN_DIR", " /srv/bin/ ");
  env.set("HTTPS_PROXY", "http://p1:3128").set("no_proxy", "").unset("ALL_PROXY").unset("NO_PROXY");
  env.set("PATH_PROXY", "not one of ours");
  const UpdateSettings first = read_update_settings();
  EXPECT_EQ(first.base_url_variable, " https://env.example/fw ") << "trimmed where it is chosen, not here";
  EXPECT_EQ(first.bin_dir, " /srv/bin/ ");
  EXPECT_EQ(first.proxies.at("HTTPS_PROXY"), "http://p1:3128");
  EXPECT_EQ(first.proxies.at("no_proxy"), "") << "set but empty is not unset";
  EXPECT_EQ(first.proxies.count("ALL_PROXY"), 0U);
  EXPECT_EQ(first.proxies.count("PATH_PROXY"), 0U);

  // The next target's update sees the environment as it is then.
  env.unset("LUMBRA_FIRMWARE_BASE_URL").set("BRIGHTLOOM_BIN_DIR", "").unset("HTTPS_PROXY");
  const UpdateSettings second = read_update_settings();
  EXPECT_EQ(second.base_url_variable, std::nullopt);
  EXPECT_EQ(second.bin_dir, "") << "empty names the working directory";
  EXPECT_EQ(second.proxies.count("HTTPS_PROXY"), 0U);
}

TEST(UpdateSettings, AValueThatIsNotUtf8CountsAsUnset) {
  ScopedEnv env;
  env.set("LUMBRA_FIRMWARE_BASE_URL", "\xff\xfe").set("BRIGHTLOOM_BIN_DIR", "/srv/\xff").set("HTTPS_PROXY", "\xff");
  const UpdateSettings settings = read_update_settings();
  EXPECT_EQ(settings.base_url_variable, std::nullopt);
  EXPECT_EQ(settings.bin_dir, "/data/brightloom/bin");
  EXPECT_EQ(settings.proxies.count("HTTPS_PROXY"), 0U);
}

}  // namespace
}  // namespace lumbra
