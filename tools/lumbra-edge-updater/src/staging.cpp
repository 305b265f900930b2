#include "staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "fd_io.hpp"
#include "page_aligned.hpp"
#include "unique_fd.hpp"

namespace lumbra {
namespace {

// Written in pieces so the disk starts on each piece while the next is
// copied, which leaves little for the final flush.
constexpr std::size_t kWritePiece = std::size_t{8} << 20;
// Below this, going around the page cache is not worth a second system call.
constexpr std::size_t kDirectMinimum = std::size_t{1} << 20;

// Switches the file to direct I/O when the file system offers it: the disk
// then reads the body straight from memory, with no copy into the page cache
// that would have to be allocated, filled and flushed again.
bool start_direct_io(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}

void stop_direct_io(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

// Writes the largest page-aligned prefix of `body` with direct I/O where it
// can, and returns how many bytes it wrote, or the errno value of a failure
// that buffered writing would meet as well (negated).
long write_direct_prefix(int fd, std::string_view body) {
  const auto address = reinterpret_cast<std::uintptr_t>(body.data());
  if (body.size() < kDirectMinimum || address % kPageAlignment != 0 || !start_direct_io(fd)) return 0;
  const std::size_t aligned_size = body.size() / kPageAlignment * kPageAlignment;
  std::size_t written = 0;
  while (written < aligned_size) {
    const std::size_t piece = std::min(kWritePiece, aligned_size - written);
    const ssize_t result = write(fd, body.data() + written, piece);
    if (result < 0 && errno == EINTR) continue;
    // EINVAL: the device wants another alignment after all; the rest goes
    // through the page cache. A short write leaves an unaligned offset too.
    if (result < 0 && errno != EINVAL) {
      const int error = errno;
      stop_direct_io(fd);
      return -error;
    }
    if (result <= 0) break;
    written += static_cast<std::size_t>(result);
    if (static_cast<std::size_t>(result) != piece) break;
  }
  stop_direct_io(fd);
  return static_cast<long>(written);
}

// Writes, flushes and closes; returns 0 or the errno value of the first step
// that failed.
int write_durably(UniqueFd& file, std::string_view body) {
  const long direct = write_direct_prefix(file.get(), body);
  if (direct < 0) return static_cast<int>(-direct);
  for (auto offset = static_cast<std::size_t>(direct); offset < body.size(); offset += kWritePiece) {
    const std::string_view piece = body.substr(offset, kWritePiece);
    if (const int error = write_all(file.get(), piece); error != 0) return error;
    // Only a hint to start writeback; fsync below reports any failure.
    (void)sync_file_range(file.get(), static_cast<off_t>(offset), static_cast<off_t>(piece.size()),
                          SYNC_FILE_RANGE_WRITE);
  }
  // The installed binary is replaced by renaming this file over it: its data
  // must be on stable storage before that can happen.
  if (fsync(file.get()) != 0) return errno;
  return file.close();
}

UpdateError staging_error(const std::string& path, int errno_value) {
  return UpdateError::from_errno(errno_value).with_context("write staging " + path);
}

}  // namespace

Status write_staged_file(const std::string& path, std::string_view body) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) (void)unlink(path.c_str());

  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return staging_error(path, errno);
  // The file gets its final mode before its data is flushed, so whatever a
  // rename puts in place after a power cut is executable; keelhub's job
  // renames it without touching the mode.
  int error = fchmod(file.get(), 0755) == 0 ? 0 : errno;
  if (error == 0) error = write_durably(file, body);
  if (error != 0) {
    // A partial file left on a full disk keeps it full, and the next run
    // stages under a new name: take it away.
    (void)unlink(path.c_str());
    return staging_error(path, error);
  }
  return {};
}

}  // namespace lumbra
