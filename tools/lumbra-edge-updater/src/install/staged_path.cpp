/*
 * Builds the temporary names that new binaries are staged under and clears away those left behind.
 * The suffix is a wall-clock time in milliseconds, so cleanup can read a file's age from its name
 * alone, without a stat. Writing and parsing must therefore agree on the format.
 */
#include "install/staged_path.hpp"

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/paths.hpp"

namespace lumbra {

std::uint64_t staging_suffix(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge suffix.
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

namespace {

// The suffix of a staged file name of `name`: "{name}.tmp." and digits.
std::optional<std::uint64_t> staged_suffix_of(std::string_view file_name, std::string_view name) {
  const std::string prefix = std::string(name) + ".tmp.";
  // For "app", "app.tmp.120" gives 120; "app.tmp." and "app.tmp.12a" give nothing.
  if (!file_name.starts_with(prefix) || file_name.size() == prefix.size()) return std::nullopt;
  std::uint64_t suffix = 0;
  for (const char c : file_name.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    suffix = suffix * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return suffix;
}

struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};

}  // namespace

void remove_leftover_staged_files(const std::string& bin_dir, std::string_view name, bool keep_young,
                                  std::uint64_t now_suffix) {
  // opendir fails on an empty path, so empty means the current directory.
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(bin_dir.empty() ? "." : bin_dir.c_str()));
  if (!dir) return;
  // With grace 1000 and now 5000, suffix 4500 stays and 4000 goes; without keep_young both go.
  const auto grace = static_cast<std::uint64_t>(kQueuedJobGrace.count());
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto suffix = staged_suffix_of(entry->d_name, name);
    if (!suffix) continue;
    // A suffix from the future (the clock was set back) counts as young.
    if (keep_young && (*suffix > now_suffix || now_suffix - *suffix < grace)) continue;
    (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
}

}  // namespace lumbra
