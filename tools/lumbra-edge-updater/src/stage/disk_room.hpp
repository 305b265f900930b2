// Keeps a staged file within the space its file system leaves to
// unprivileged users. The tool runs as root, and root may also fill the
// blocks a file system keeps back so that system services can still write
// on a disk that users have filled; a firmware download must not take them.
#pragma once

#include <cstdint>

namespace lumbra {

class DiskRoom {
 public:
  // Reserves room for a body of `length` bytes in the file `fd` before any of
  // it arrives (fallocate, the size kept, which also keeps the file in one
  // piece on flash): 0, or ENOSPC when it cannot fit, or the errno value of
  // the reservation. A file system without fallocate reserves nothing; the
  // space it has is checked all the same.
  [[nodiscard]] int reserve(int fd, std::uint64_t length);

  // Says whether `total` bytes, all of the body so far, still fit in `fd`'s
  // file system beside what the file holds already: 0 or ENOSPC. Free space
  // is looked at again once more than kCheckEvery bytes beyond the reserved
  // room have arrived since the last look.
  [[nodiscard]] int make_room(int fd, std::uint64_t total);

  static constexpr std::uint64_t kCheckEvery = std::uint64_t{64} << 10;

 private:
  std::uint64_t reserved_ = 0;
  std::uint64_t next_check_ = 0;
};

}  // namespace lumbra
