// The JSON text form of a progress event, as keelhub parses it: one compact
// object per line, keys in ascending byte order, UTF-8 written as it is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace lumbra {

using JsonValue = std::variant<std::string, std::uint64_t, std::vector<std::string>>;

// Keys stay in ascending byte order whatever order they were added in.
using JsonEvent = std::map<std::string, JsonValue, std::less<>>;

// The event's compact JSON text followed by one line feed.
[[nodiscard]] std::string json_text(const JsonEvent& event);

}  // namespace lumbra
