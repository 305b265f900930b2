#include "stage/staging.hpp"

#include <unistd.h>

#include "stage/memory_staging_file.hpp"
#include "stage/unnamed_staging_file.hpp"

namespace lumbra {

Status StagingFile::place_at(const std::string& path) {
  // A leftover at the path (a file, or a link that may dangle) goes; the new
  // file is never written through it.
  (void)::unlink(path.c_str());
  return name_at(path);
}

UpdateError StagingFile::staging_error(const std::string& path, int errno_value) {
  return UpdateError::from_errno(errno_value).with_context("write staging " + path);
}

std::unique_ptr<StagingFile> open_staging_file(const std::string& bin_dir) {
  auto unnamed = UnnamedStagingFile::open_in(bin_dir);
  if (unnamed) return unnamed;
  return std::make_unique<MemoryStagingFile>();
}

}  // namespace lumbra
