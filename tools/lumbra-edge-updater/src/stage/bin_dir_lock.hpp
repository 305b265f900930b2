// One run at a time per bin dir: two runs that staged, stopped and renamed in
// the same folder at once could install each other's files. The lock is an
// flock on the bin dir itself, so no file of its own is left behind, and the
// kernel lets it go when the run ends however it ends.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace lumbra {

class BinDirLock {
 public:
  // Takes the lock without waiting. Another run holding it is an error that
  // says so. A bin dir that this run may write but not read cannot be
  // locked; the update then goes ahead without the lock.
  [[nodiscard]] static Result<BinDirLock> take(const std::string& bin_dir);

 private:
  explicit BinDirLock(UniqueFd folder) : folder_(std::move(folder)) {}
  UniqueFd folder_;
};

}  // namespace lumbra
