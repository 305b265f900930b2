#include "net/response_framing.hpp"

#include <limits>

#include "base/ascii.hpp"

namespace lumbra {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

// The last coding of a Transfer-Encoding list ("gzip, chunked").
std::string_view last_coding(std::string_view value) {
  const auto comma = value.rfind(',');
  return trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

}  // namespace

std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
  if (!starts_with_ignoring_ascii_case(line, name)) return std::nullopt;
  return trimmed(line.substr(name.size()));
}

void ResponseFraming::start_head() { *this = ResponseFraming(); }

void ResponseFraming::take_line(std::string_view line) {
  if (const auto coding = field_value(line, "transfer-encoding:")) {
    transfer_encoding_ = true;
    chunked_ = equals_ignoring_ascii_case(last_coding(*coding), "chunked");
    return;
  }
  const auto value = field_value(line, "content-length:");
  if (!value || length_problem_ != nullptr) return;
  if (value->find(',') != std::string_view::npos) {
    length_problem_ = "Content-Length is a list of lengths";
    return;
  }
  if (value->empty() || value->find_first_not_of("0123456789") != std::string_view::npos) {
    length_problem_ = "Content-Length is not a number of bytes";
    return;
  }
  std::uint64_t length = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : *value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (kMax - digit) / 10) {
      length_problem_ = "Content-Length is too large";
      return;
    }
    length = length * 10 + digit;
  }
  if (length_ && *length_ != length) length_problem_ = "Content-Length fields disagree";
  length_ = length;
}

const char* ResponseFraming::problem() const {
  if (length_problem_ != nullptr) return length_problem_;
  if (length_ && transfer_encoding_) return "the response has both Content-Length and Transfer-Encoding";
  return nullptr;
}

std::optional<std::uint64_t> ResponseFraming::announced_length() const {
  if (problem() != nullptr) return std::nullopt;
  return length_;
}

bool ResponseFraming::ends_at_close() const { return !length_ && length_problem_ == nullptr && !chunked_; }

}  // namespace lumbra
