#include "stage/unnamed_staging_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.hpp"

namespace lumbra {
namespace {

// The file systems that cannot make an unnamed file say so with these.
bool lacks_unnamed_files(int errno_value) { return errno_value == EOPNOTSUPP || errno_value == EISDIR; }

// The power-cut test records a copy of the tool built to meet a bin dir that
// refuses unnamed files, as some file systems do, on the ext4 it logs (why
// an #ifdef: tests/power_cut/CMakeLists.txt).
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

int UnnamedStagingFile::name_and_close(UniqueFd& file, const std::string& path) {
  // Naming a file by its descriptor needs CAP_DAC_READ_SEARCH; without it
  // the kernel answers ENOENT, and the descriptor's entry under /proc names
  // the file instead. Any other failure (EEXIST, EDQUOT, ...) is the answer.
  if (::linkat(file.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
    if (errno != ENOENT) return errno;
    const std::string by_proc = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  }
  return file.close();
}

}  // namespace lumbra
