#include "stage/memory_staging_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"

namespace lumbra {

bool MemoryStagingFile::take(std::string_view bytes) {
  try {
    body_.append(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The body held in memory is refused only when memory runs out.
std::string MemoryStagingFile::refusal() const { return "out of memory holding the body"; }

Status MemoryStagingFile::name_at(const std::string& path) {
  // O_EXCL and O_NOFOLLOW: a file or link that appeared at the path since it
  // was cleared is never written into or through.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStagedMode));
  if (!file.valid()) return staging_error(path, errno);
  int error = ::fchmod(file.get(), kStagedMode) == 0 ? 0 : errno;
  if (error == 0) error = write_all(file.get(), body_);
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (error == 0) error = file.close();
  if (error != 0) {
    // A partial file left on a full disk keeps it full, and the next run
    // stages under a new name: take it away.
    (void)::unlink(path.c_str());
    return staging_error(path, error);
  }
  return {};
}

}  // namespace lumbra
