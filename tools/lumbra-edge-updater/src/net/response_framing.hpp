// What a response head says about where its body ends. libcurl hands the
// head over line by line; the fields that frame the body are gathered here
// and judged once the head is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

class ResponseFraming {
 public:
  // A new head begins (an interim 1xx, a redirect's or the final one).
  void start_head();
  // One header line of the head being read, its line end included.
  void take_line(std::string_view line);

  // The body's length as the head announces it: one Content-Length of
  // digits alone that fits 64 bits, and no Transfer-Encoding.
  [[nodiscard]] std::optional<std::uint64_t> announced_length() const;

 private:
  std::vector<std::string> content_lengths_;  // each field's value, trimmed
  bool transfer_encoding_ = false;
};

}  // namespace lumbra
