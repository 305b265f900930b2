#include "stage/memory_staging_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"
#include "stage/staged_path.hpp"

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
  // The body is written and flushed under a name of its own first, and only
  // then renamed to the staged name: the installed binary is later replaced
  // by renaming the staged name over it, so that name must never point at
  // data a power cut could lose. A cut before the rename leaves the partial
  // name, which the next run removes.
  const std::string partial = partial_staged_path(path);
  (void)::unlink(partial.c_str());
  // O_EXCL and O_NOFOLLOW: a file or link that appeared at the name since it
  // was cleared is never written into or through.
  UniqueFd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStagedMode));
  if (!file.valid()) return staging_error(path, errno);
  int error = ::fchmod(file.get(), kStagedMode) == 0 ? 0 : errno;
  if (error == 0) error = write_all(file.get(), body_);
  if (error == 0 && kFlushBeforeNaming && ::fsync(file.get()) != 0) error = errno;
  if (error == 0) error = file.close();
  if (error == 0 && ::rename(partial.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    // A partial file left on a full disk keeps it full, and the next run
    // stages under a new name: take it away.
    (void)::unlink(partial.c_str());
    return staging_error(path, error);
  }
  return {};
}

}  // namespace lumbra
