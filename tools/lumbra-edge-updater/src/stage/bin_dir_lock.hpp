// One run at a time per bin dir: two runs that staged, stopped and renamed in
// the same folder at once could install each other's files, and keelhub's
// replacement job must not stop keelhub while a run that keelhub started is
// still replacing other binaries. The lock is an flock on the bin dir itself,
// which the job takes too: no file of its own is left behind, and the kernel
// lets it go when the holder ends, however it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace lumbra {

// The bin dirs a run holds. Each is held from the first target staged in it
// to the end of the run, so that keelhub's job, waiting for the folder, runs
// only once the whole run is over.
class BinDirLocks {
 public:
  // Holds `bin_dir` for the rest of the run, without waiting. Another run (or
  // keelhub's job) holding it is an error that says so. Where the folder
  // cannot be locked (a bin dir that this run may write but not read, or a
  // file system without flock, such as NFS without local locks) the update
  // goes ahead without the lock.
  [[nodiscard]] Status hold(const std::string& bin_dir);

 private:
  struct Held {
    dev_t device;
    ino_t inode;
    UniqueFd folder;
  };
  std::vector<Held> held_;
};

}  // namespace lumbra
