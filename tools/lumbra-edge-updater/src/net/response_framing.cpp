#include "net/response_framing.hpp"

#include <limits>

#include "base/ascii.hpp"

namespace lumbra {
namespace {

// The value of `line` when it is the field `name` ("content-length:"),
// without the blanks around it.
std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
  if (!starts_with_ignoring_ascii_case(line, name)) return std::nullopt;
  std::string_view value = line.substr(name.size());
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string_view();
  return value.substr(first, value.find_last_not_of(" \t\r\n") + 1 - first);
}

// Digits alone, and no more than 64 bits hold.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

void ResponseFraming::start_head() {
  content_lengths_.clear();
  transfer_encoding_ = false;
}

void ResponseFraming::take_line(std::string_view line) {
  if (const auto value = field_value(line, "content-length:")) {
    content_lengths_.emplace_back(*value);
  } else if (field_value(line, "transfer-encoding:")) {
    transfer_encoding_ = true;
  }
}

std::optional<std::uint64_t> ResponseFraming::announced_length() const {
  if (transfer_encoding_ || content_lengths_.size() != 1) return std::nullopt;
  return parse_length(content_lengths_.front());
}

}  // namespace lumbra
