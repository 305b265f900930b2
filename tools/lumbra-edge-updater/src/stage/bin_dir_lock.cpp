#include "stage/bin_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace lumbra {
namespace {

// The errors of a file system that cannot take an flock at all; a folder
// another process holds gives EWOULDBLOCK.
bool cannot_be_locked(int errno_value) {
  return errno_value == EBADF || errno_value == ENOLCK || errno_value == EINVAL || errno_value == EOPNOTSUPP;
}

}  // namespace

Status BinDirLocks::hold(const std::string& bin_dir) {
  const std::string path = folder_to_open(bin_dir);
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == EACCES) return {};
    return UpdateError::from_errno(errno).with_context(concat({"lock bin dir ", path}));
  }
  struct stat identity {};
  if (::fstat(folder.get(), &identity) != 0) {
    return UpdateError::from_errno(errno).with_context(concat({"lock bin dir ", path}));
  }
  // A second flock of ours on the same folder would wait for the first.
  const bool already_held = std::any_of(held_.begin(), held_.end(), [&](const Held& held) {
    return held.device == identity.st_dev && held.inode == identity.st_ino;
  });
  if (already_held) return {};
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return UpdateError("another lumbra-edge-updater run is updating it")
          .with_context(concat({"bin dir ", path, " is busy"}));
    }
    if (cannot_be_locked(errno)) return {};
    return UpdateError::from_errno(errno).with_context(concat({"lock bin dir ", path}));
  }
  held_.push_back(Held{identity.st_dev, identity.st_ino, std::move(folder)});
  return {};
}

}  // namespace lumbra
