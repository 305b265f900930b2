#include "stage/unnamed_staging_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/paths.hpp"

namespace lumbra {
namespace {

// The file systems that cannot make an unnamed file say so with these.
bool lacks_unnamed_files(int errno_value) { return errno_value == EOPNOTSUPP || errno_value == EISDIR; }

// The power-cut test records a copy of the tool built to meet a bin dir that
// refuses unnamed files, as some file systems do, on the ext4 it logs.
#ifdef LUMBRA_CONTROL_WITHOUT_UNNAMED_FILES
int open_unnamed(const std::string& /*bin_dir*/, mode_t /*mode*/) {
  errno = EOPNOTSUPP;
  return -1;
}
#else
int open_unnamed(const std::string& bin_dir, mode_t mode) {
  return ::open(folder_to_open(bin_dir).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}
#endif

}  // namespace

std::unique_ptr<UnnamedStagingFile> UnnamedStagingFile::open_in(const std::string& bin_dir) {
  UniqueFd file(open_unnamed(bin_dir, kStagedMode));
  int error = file.valid() ? 0 : errno;
  if (lacks_unnamed_files(error)) return nullptr;
  // The creation mode is reduced by the umask; the staged mode is not.
  if (error == 0 && ::fchmod(file.get(), kStagedMode) != 0) error = errno;
  return std::unique_ptr<UnnamedStagingFile>(new UnnamedStagingFile(std::move(file), error));
}

UnnamedStagingFile::UnnamedStagingFile(UniqueFd file, int open_error) : file_(std::move(file)) {
  if (open_error != 0) {
    give_up_file(open_error);
    return;
  }
  try {
    writer_ = std::make_unique<BackgroundWriter>(file_.get());
  } catch (const std::bad_alloc&) {
    give_up_file(ENOMEM);  // its buffers: reported when the file is named
  }
}

bool UnnamedStagingFile::take(std::string_view bytes) {
  // After a failed write the rest of the body is still read, so that a
  // broken download or a body that is no firmware is reported first.
  if (write_error_ != 0) return true;
  writer_->append(bytes);
  if (const int error = writer_->error(); error != 0) give_up_file(error);
  return true;
}

// Every piece is taken: a failed write is held, not a reason to stop reading.
std::string UnnamedStagingFile::refusal() const { return {}; }

void UnnamedStagingFile::give_up_file(int errno_value) {
  write_error_ = errno_value;
  writer_.reset();
  file_.reset();  // gives a full disk its space back at once
}

Status UnnamedStagingFile::name_at(const std::string& path) {
  if (write_error_ != 0) return staging_error(path, write_error_);
  if (const int error = writer_->finish(); error != 0) return staging_error(path, error);
  // The data reaches stable storage before the file has a name: the
  // installed binary is later replaced by renaming this name over it.
  if (kFlushBeforeNaming && ::fsync(file_.get()) != 0) return staging_error(path, errno);
  // Naming a file by its descriptor needs CAP_DAC_READ_SEARCH; without it
  // the kernel answers ENOENT, and the descriptor's entry under /proc names
  // the file instead. Any other failure (EEXIST, EDQUOT, ...) is the answer.
  if (::linkat(file_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
    if (errno != ENOENT) return staging_error(path, errno);
    const std::string by_proc = "/proc/self/fd/" + std::to_string(file_.get());
    if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return staging_error(path, errno);
    }
  }
  if (const int error = file_.close(); error != 0) return staging_error(path, error);
  return {};
}

}  // namespace lumbra
