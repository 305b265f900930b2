#include "install/staged_path.hpp"

#include "base/paths.hpp"

namespace lumbra {

std::uint64_t staging_suffix(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t staging_suffix() { return staging_suffix(std::chrono::system_clock::now()); }

std::string staged_file_path(std::string_view bin_dir, std::string_view name, std::uint64_t suffix) {
  std::string file_name(name);
  file_name += ".tmp.";
  file_name += std::to_string(suffix);
  return join_path(bin_dir, file_name);
}

}  // namespace lumbra
