#include "base/paths.hpp"

namespace lumbra {

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string folder_to_open(std::string_view dir) { return dir.empty() ? std::string(".") : std::string(dir); }

}  // namespace lumbra
