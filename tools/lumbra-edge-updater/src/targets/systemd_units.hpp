// Which systemd unit runs each supported binary.
#pragma once

#include <optional>
#include <string_view>

namespace lumbra {

// The unit of `name`, matched whole and case-sensitively; none for binaries
// that no unit runs and for any name we do not know.
[[nodiscard]] std::optional<std::string_view> systemd_unit_for(std::string_view name);

}  // namespace lumbra
