// The six service binaries this tool updates and what is known of each. This
// table is the one place that says so; selection, the run, the replacement
// and keelhub's self-update all read it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

struct SupportedTarget {
  std::string_view name;
  // The systemd unit stopped before the binary is replaced and started after;
  // none for a binary that is only replaced.
  std::optional<std::string_view> unit;
  // The target launched this process and reads its progress, so it cannot be
  // stopped while we run: a detached job replaces it after we have ended,
  // and it is always the last target of a run.
  bool replaced_by_deferred_job = false;
};

// In their fixed order: the order of --all (before the deferred one moves
// last) and of the "Allowed:" list.
inline constexpr std::array<SupportedTarget, 6> kSupportedTargets = {{
    {"keelhub", "keelhub.service", true},
    {"lumbra-finder", "lumbra-finder.service", false},
    {"lumbra-waygate-daemon", "lumbra-waygate.service", false},
    {"mosaic-host", "mosaic-host.service", false},
    {"mosaic-warmer", std::nullopt, false},
    {"path-planner", std::nullopt, false},
}};

// The entry named `name`, compared whole, byte for byte, case-sensitively;
// nullptr for any other name.
[[nodiscard]] const SupportedTarget* find_supported_target(std::string_view name);

[[nodiscard]] inline bool is_supported_binary(std::string_view name) { return find_supported_target(name) != nullptr; }

// The unit of a supported binary; none for a binary without one and for any
// other name.
[[nodiscard]] std::optional<std::string_view> systemd_unit_for(std::string_view name);

// "Unsupported binary '{name}'. Allowed: keelhub, lumbra-finder, ..."
[[nodiscard]] std::string unsupported_binary_message(std::string_view name);

}  // namespace lumbra
