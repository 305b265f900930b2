// Where a stream of bytes goes as it arrives: the HTTP client hands a
// download's body to one, piece by piece, without holding it itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra {

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Takes the next bytes. False stops the stream because the sink cannot
  // take any more; refusal() then says why.
  [[nodiscard]] virtual bool take(std::string_view bytes) = 0;
  // Told once, before the first bytes, how long the body will be, when the
  // response says so and the length is well formed. False refuses the body
  // before any of it is read; refusal() then says why.
  [[nodiscard]] virtual bool expect_length(std::uint64_t /*length*/) { return true; }
  [[nodiscard]] virtual std::string refusal() const = 0;
};

}  // namespace lumbra
