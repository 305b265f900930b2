#include "targets/supported_targets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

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

}  // namespace
}  // namespace lumbra
