#include "stage/bin_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace lumbra {
namespace {

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir for one level. Something that already exists is fine on the way
// down (if it is not a directory the next level says so); at the last level
// it must be a directory.
int make_one_directory(const std::string& path, bool last) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int error = errno;
  if (error == EEXIST && (!last || is_directory(path))) return 0;
  return error;
}

}  // namespace

std::string resolve_bin_dir(const std::optional<std::string>& variable) {
  return variable.value_or(std::string(kDefaultBinDir));
}

Status create_bin_dir(const std::string& bin_dir) {
  // Each missing level in turn, from the top, so that every directory gets
  // the mode 0777 less the umask.
  for (std::size_t end = 1; end <= bin_dir.size(); ++end) {
    if (end != bin_dir.size() && bin_dir[end] != '/') continue;
    if (bin_dir[end - 1] == '/') continue;  // root or repeated separators
    const bool last = bin_dir.find_first_not_of('/', end) == std::string::npos;
    if (const int error = make_one_directory(bin_dir.substr(0, end), last); error != 0) {
      return UpdateError::from_errno(error).with_context("Failed to create bin dir " + bin_dir);
    }
  }
  return {};
}

}  // namespace lumbra
