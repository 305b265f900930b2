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

// A field value as a report can quote it: printable ASCII, cut short.
std::string quoted(std::string_view value) {
  constexpr std::size_t kShown = 40;
  std::string text = "\"";
  for (const char c : value.substr(0, kShown)) text += c >= ' ' && c <= '~' ? c : '?';
  if (value.size() > kShown) text += "...";
  return text + "\"";
}

// The last coding of a Transfer-Encoding list ("gzip, chunked").
std::string_view last_coding(std::string_view value) {
  const auto comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  const auto first = last.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return last.substr(first, last.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

void ResponseFraming::start_head() {
  content_lengths_.clear();
  transfer_encoding_ = false;
  chunked_ = false;
}

void ResponseFraming::take_line(std::string_view line) {
  if (const auto value = field_value(line, "content-length:")) {
    content_lengths_.emplace_back(*value);
  } else if (const auto coding = field_value(line, "transfer-encoding:")) {
    transfer_encoding_ = true;
    chunked_ = equals_ignoring_ascii_case(last_coding(*coding), "chunked");
  }
}

std::optional<std::string> ResponseFraming::problem() const {
  if (content_lengths_.empty()) return std::nullopt;
  if (transfer_encoding_) return "the response has both Content-Length and Transfer-Encoding";
  const std::string& first = content_lengths_.front();
  for (const std::string& value : content_lengths_) {
    if (value.find(',') != std::string::npos) return "Content-Length is a list: " + quoted(value);
    if (value != first) return "Content-Length fields disagree: " + quoted(first) + " and " + quoted(value);
  }
  if (first.find_first_not_of("0123456789") != std::string::npos || first.empty()) {
    return "Content-Length is not a number of bytes: " + quoted(first);
  }
  if (!parse_length(first)) return "Content-Length is too large: " + quoted(first);
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseFraming::announced_length() const {
  if (content_lengths_.empty() || problem()) return std::nullopt;
  return parse_length(content_lengths_.front());
}

bool ResponseFraming::ends_at_close() const { return content_lengths_.empty() && !chunked_; }

}  // namespace lumbra
