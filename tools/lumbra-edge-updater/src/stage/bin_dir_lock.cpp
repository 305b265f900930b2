#include "stage/bin_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/paths.hpp"

namespace lumbra {

Result<BinDirLock> BinDirLock::take(const std::string& bin_dir) {
  const std::string path = folder_to_open(bin_dir);
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == EACCES) return BinDirLock(UniqueFd());
    return UpdateError::from_errno(errno).with_context("lock bin dir " + path);
  }
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return UpdateError("another lumbra-edge-updater run is updating it").with_context("bin dir " + path + " is busy");
    }
    return UpdateError::from_errno(errno).with_context("lock bin dir " + path);
  }
  return BinDirLock(std::move(folder));
}

}  // namespace lumbra
