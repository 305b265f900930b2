#include "targets/supported_targets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

#include "targets/target_table.hpp"

namespace lumbra {
namespace {

TEST(SystemdUnitFor, MatchesTheWholeNameExactly) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"keelhub", "keelhub.service"},
      {"lumbra-finder", "lumbra-finder.service"},
      {"lumbra-waygate-daemon", "lumbra-waygate.service"},
      {"mosaic-host", "mosaic-host.service"},
      {"mosaic-warmer", std::nullopt},
      {"path-planner", std::nullopt},
      {"lumbra-waygate", std::nullopt},
      {"Mosaic-host", std::nullopt},
      {"mosaic-host ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, unit] : cases) EXPECT_EQ(systemd_unit_for(name), unit) << name;
}

// What the demo and the bench read from lumbra-target-table: every column a
// script takes, "-" where a target has none.
TEST(TargetTableText, IsOneTabSeparatedLinePerTargetInTableOrder) {
  EXPECT_EQ(target_table_text(),
            "keelhub\tkeelhub.service\tdeferred\n"
            "lumbra-finder\tlumbra-finder.service\t-\n"
            "lumbra-waygate-daemon\tlumbra-waygate.service\t-\n"
            "mosaic-host\tmosaic-host.service\t-\n"
            "mosaic-warmer\t-\t-\n"
            "path-planner\t-\t-\n");
}

}  // namespace
}  // namespace lumbra
