// The body written into an unnamed file (O_TMPFILE) in the bin dir as it
// arrives, and linked under its staged name at the end.
#pragma once

#include <memory>
#include <string>

#include "base/unique_fd.hpp"
#include "stage/staging.hpp"

namespace lumbra {

class UnnamedStagingFile final : public StagingFile {
 public:
  // Nothing where the file system cannot make an unnamed file. Any other
  // failure to make one (no such folder, no space, no right) is held and
  // reported when the file is named, as a file created then would have met
  // it.
  [[nodiscard]] static std::unique_ptr<UnnamedStagingFile> open_in(const std::string& bin_dir);

 private:
  using StagingFile::StagingFile;
  [[nodiscard]] int name_and_close(UniqueFd& file, const std::string& path) override;
};

}  // namespace lumbra
