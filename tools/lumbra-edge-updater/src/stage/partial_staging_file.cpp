#include "stage/partial_staging_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lumbra {

// The staged name is never given to data a power cut could lose: the
// installed binary is later replaced by renaming the staged name over it.
// The body goes under the partial name, is flushed, and only then renamed.
// A cut or a kill before that leaves the partial name, which the next run
// removes.
std::unique_ptr<PartialStagingFile> PartialStagingFile::open_at(const std::string& partial_path) {
  (void)::unlink(partial_path.c_str());
  // O_EXCL and O_NOFOLLOW: a file or link that appeared at the name since it
  // was cleared is never written into or through.
  UniqueFd file(::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStagedMode));
  int error = file.valid() ? 0 : errno;
  // The creation mode is reduced by the umask; the staged mode is not.
  if (error == 0 && ::fchmod(file.get(), kStagedMode) != 0) {
    error = errno;
    file.reset();
    (void)::unlink(partial_path.c_str());
  }
  return std::unique_ptr<PartialStagingFile>(new PartialStagingFile(partial_path, std::move(file), error));
}

PartialStagingFile::PartialStagingFile(std::string partial_path, UniqueFd file, int open_error)
    : StagingFile(std::move(file), open_error),
      partial_path_(std::move(partial_path)),
      has_partial_name_(open_error == 0) {}

PartialStagingFile::~PartialStagingFile() { drop_name(); }

int PartialStagingFile::name_and_close(UniqueFd& file, const std::string& path) {
  if (const int error = file.close(); error != 0) return error;
  if (::rename(partial_path_.c_str(), path.c_str()) != 0) return errno;
  has_partial_name_ = false;
  return 0;
}

void PartialStagingFile::drop_name() {
  if (!std::exchange(has_partial_name_, false)) return;
  (void)::unlink(partial_path_.c_str());
}

}  // namespace lumbra
