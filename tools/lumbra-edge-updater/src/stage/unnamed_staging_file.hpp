// The body written into an unnamed file (O_TMPFILE) in the bin dir as it
// arrives, by a writer thread, and linked under its staged name at the end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "stage/background_writer.hpp"
#include "stage/staging.hpp"

namespace lumbra {

class UnnamedStagingFile final : public StagingFile {
 public:
  // Nothing where the file system cannot make an unnamed file. Any other
  // failure to make one (no such folder, no space, no right) is held and
  // reported when the file is named, as a file created then would have met
  // it.
  [[nodiscard]] static std::unique_ptr<UnnamedStagingFile> open_in(const std::string& bin_dir);

  [[nodiscard]] bool take(std::string_view bytes) override;
  [[nodiscard]] std::string refusal() const override;

 private:
  UnnamedStagingFile(UniqueFd file, int open_error);
  [[nodiscard]] Status name_at(const std::string& path) override;
  void give_up_file(int errno_value);

  UniqueFd file_;
  // Declared after the file, so its thread is stopped before the file closes.
  std::unique_ptr<BackgroundWriter> writer_;
  int write_error_ = 0;  // the first failure, held until the file is named
};

}  // namespace lumbra
