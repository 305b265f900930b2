#include "stage/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/fd_io.hpp"

namespace lumbra {
namespace {

// The staged file is made executable before its data is flushed, so that
// every version of the installed path that a power cut can leave is a whole
// binary that its unit can run.
constexpr mode_t kStagedMode = 0755;

UpdateError staging_error(const std::string& path, int errno_value) {
  return UpdateError::from_errno(errno_value).with_context("write staging " + path);
}

// An unnamed file in `bin_dir`, or the errno value of the failure.
int open_unnamed_file(const std::string& bin_dir, UniqueFd& file) {
  const std::string dir = bin_dir.empty() ? "." : bin_dir;
  file = UniqueFd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kStagedMode));
  if (!file.valid()) return errno;
  // The creation mode is reduced by the umask; the staged mode is not.
  if (::fchmod(file.get(), kStagedMode) != 0) return errno;
  return 0;
}

// The file systems that cannot make an unnamed file say so with these.
bool lacks_unnamed_files(int errno_value) { return errno_value == EOPNOTSUPP || errno_value == EISDIR; }

}  // namespace

StagingFile::StagingFile(const std::string& bin_dir) {
  const int error = open_unnamed_file(bin_dir, file_);
  if (error == 0) {
    writer_ = std::make_unique<BackgroundWriter>(file_.get());
    return;
  }
  file_.reset();
  if (lacks_unnamed_files(error)) {
    in_memory_ = true;
  } else {
    // As a file created at the end would have failed: reported when named.
    write_error_ = error;
  }
}

bool StagingFile::take(std::string_view bytes) {
  if (in_memory_) {
    try {
      memory_.append(bytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // After a failed write the rest of the body is still read, so that a
  // broken download or a body that is no firmware is reported first.
  if (write_error_ != 0) return true;
  writer_->append(bytes);
  if (const int error = writer_->error(); error != 0) give_up_file(error);
  return true;
}

// Only the body held in memory can be refused: when memory runs out.
std::string StagingFile::refusal() const { return "out of memory holding the body"; }

void StagingFile::give_up_file(int errno_value) {
  write_error_ = errno_value;
  writer_.reset();
  file_.reset();  // gives a full disk its space back at once
}

Status StagingFile::place_at(const std::string& path) {
  if (write_error_ != 0) return staging_error(path, write_error_);
  // A leftover at the path (a file, or a link that may dangle) goes; the new
  // file is never written through it.
  (void)::unlink(path.c_str());
  return in_memory_ ? write_from_memory(path) : link_unnamed_file(path);
}

Status StagingFile::link_unnamed_file(const std::string& path) {
  if (const int error = writer_->finish(); error != 0) return staging_error(path, error);
  // The data reaches stable storage before the file has a name: the
  // installed binary is later replaced by renaming this name over it.
  if (::fsync(file_.get()) != 0) return staging_error(path, errno);
  // Naming a file by its descriptor needs a capability we may lack; the
  // descriptor's entry under /proc names it too.
  if (::linkat(file_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(file_.get());
    if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return staging_error(path, errno);
    }
  }
  if (const int error = file_.close(); error != 0) return staging_error(path, error);
  return {};
}

Status StagingFile::write_from_memory(const std::string& path) {
  // O_EXCL and O_NOFOLLOW: a file or link that appeared at the path since it
  // was cleared is never written into or through.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStagedMode));
  if (!file.valid()) return staging_error(path, errno);
  int error = ::fchmod(file.get(), kStagedMode) == 0 ? 0 : errno;
  if (error == 0) error = write_all(file.get(), memory_);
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
