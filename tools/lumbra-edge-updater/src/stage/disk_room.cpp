#include "stage/disk_room.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace lumbra {
namespace {

// Bytes of `total` that the file system has yet to find blocks for, and the
// space it leaves to unprivileged users (f_bavail, not f_bfree): 0 or ENOSPC.
int fits(int fd, std::uint64_t total) {
  struct stat status {};
  struct statvfs file_system {};
  if (::fstat(fd, &status) != 0 || ::fstatvfs(fd, &file_system) != 0) return errno;
  const auto allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
  const std::uint64_t waiting = total > allocated ? total - allocated : 0;
  const std::uint64_t available = static_cast<std::uint64_t>(file_system.f_bavail) * file_system.f_frsize;
  return waiting > available ? ENOSPC : 0;
}

// Answers of a file system that has no fallocate, or none for this file.
bool lacks_fallocate(int errno_value) { return errno_value == EOPNOTSUPP || errno_value == ENOSYS; }

}  // namespace

int DiskRoom::reserve(int fd, std::uint64_t length) {
  if (length == 0) return 0;
  // As root, fallocate would take the blocks kept back for root: the space
  // users have is checked first.
  if (const int error = fits(fd, length); error != 0) return error;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
    return lacks_fallocate(errno) ? 0 : errno;
  }
  reserved_ = length;
  return 0;
}

int DiskRoom::make_room(int fd, std::uint64_t total) {
  if (total <= reserved_ || total < next_check_) return 0;
  next_check_ = total + kCheckEvery;
  return fits(fd, total);
}

}  // namespace lumbra
