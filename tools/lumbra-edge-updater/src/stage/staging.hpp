// The firmware body on its way to the staged file next to the installed
// binary. Where the file system can make an unnamed file, the body is written
// into one in the bin dir as it arrives, so memory does not grow with the
// firmware and nothing named appears until the body has passed its checks.
// Elsewhere the body is held in memory and written when the file is named.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_sink.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "stage/background_writer.hpp"

namespace lumbra {

class StagingFile final : public ByteSink {
 public:
  // Never fails: a bin dir that cannot take the file is reported when the
  // file is named, after the download's own checks.
  explicit StagingFile(const std::string& bin_dir);

  [[nodiscard]] bool take(std::string_view bytes) override;
  [[nodiscard]] std::string refusal() const override;

  // Makes the body the file at `path`, replacing whatever is there (a link is
  // removed, never followed). The file has mode 0755 and is on stable storage
  // before it has its name. Errors come under "write staging {path}".
  [[nodiscard]] Status place_at(const std::string& path);

  // Whether the body goes to an unnamed file as it arrives.
  [[nodiscard]] bool streams_to_disk() const { return !in_memory_; }

 private:
  void give_up_file(int errno_value);
  [[nodiscard]] Status link_unnamed_file(const std::string& path);
  [[nodiscard]] Status write_from_memory(const std::string& path);

  UniqueFd file_;  // the unnamed file while the body streams into it
  // Declared after the file, so its thread is stopped before the file closes.
  std::unique_ptr<BackgroundWriter> writer_;
  bool in_memory_ = false;  // the file system cannot make an unnamed file
  std::string memory_;
  int write_error_ = 0;  // the first failure, held until the file is named
};

}  // namespace lumbra
