// What a response head says about where its body ends. libcurl hands the
// head over line by line; the fields that frame the body are judged here as
// they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumbra {

// The value of the header line `line` when it is the field `name`
// ("content-length:", compared without case), without the blanks around it.
[[nodiscard]] std::optional<std::string_view> field_value(std::string_view line, std::string_view name);

class ResponseFraming {
 public:
  // A new head begins (an interim 1xx, a redirect's or the final one).
  void start_head();
  // One header line of the head being read, its line end included.
  void take_line(std::string_view line);

  // Why the head's framing cannot be trusted, naming the field: HTTP makes
  // each of these an unrecoverable error, since the body's end would be a
  // guess. Null when it is sound.
  [[nodiscard]] const char* problem() const;
  // The body's length as the head announces it, when problem() has none.
  [[nodiscard]] std::optional<std::uint64_t> announced_length() const;
  // Over HTTP/1.x, whether only the connection's close ends the body: no
  // length, and chunked is not the last transfer coding.
  [[nodiscard]] bool ends_at_close() const;

 private:
  std::optional<std::uint64_t> length_;  // the first Content-Length
  const char* length_problem_ = nullptr;
  bool transfer_encoding_ = false;
  bool chunked_ = false;  // the last transfer coding named is chunked
};

}  // namespace lumbra
