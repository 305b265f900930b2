#include "targets/systemd_units.hpp"

#include <array>
#include <utility>

namespace lumbra {

std::optional<std::string_view> systemd_unit_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kUnits{{
      {"keelhub", "keelhub.service"},
      {"lumbra-finder", "lumbra-finder.service"},
      {"lumbra-waygate-daemon", "lumbra-waygate.service"},
      {"mosaic-host", "mosaic-host.service"},
  }};
  for (const auto& [binary, unit] : kUnits) {
    if (binary == name) return unit;
  }
  return std::nullopt;
}

}  // namespace lumbra
