// The body held in memory and written under its staged name at the end: for
// bin dirs whose file system cannot make an unnamed file. Memory then grows
// with the firmware.
#pragma once

#include <string>
#include <string_view>

#include "stage/staging.hpp"

namespace lumbra {

class MemoryStagingFile final : public StagingFile {
 public:
  [[nodiscard]] bool take(std::string_view bytes) override;
  [[nodiscard]] std::string refusal() const override;

 private:
  [[nodiscard]] Status name_at(const std::string& path) override;

  std::string body_;
};

}  // namespace lumbra
