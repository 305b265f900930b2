#include "stage/staged_path.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/paths.hpp"
#include "base/text.hpp"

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

namespace {

// `staged_path` with its ".tmp." marker made `kind` (".kept.", ".part.").
std::string sibling_of_staged(std::string_view staged_path, std::string_view kind) {
  const std::size_t marker = staged_path.rfind(".tmp.");
  if (marker == std::string_view::npos) return concat({staged_path, kind.substr(0, kind.size() - 1)});
  return concat({staged_path.substr(0, marker), kind, staged_path.substr(marker + 5)});
}

struct Leftover {
  bool partial = false;
  std::uint64_t suffix = 0;
};

// A staged file, partial staged file or kept binary of `name`: "{name}.tmp.",
// "{name}.part." or "{name}.kept." and digits.
std::optional<Leftover> leftover_of(std::string_view file_name, std::string_view name) {
  if (!file_name.starts_with(name)) return std::nullopt;
  std::string_view rest = file_name.substr(name.size());
  Leftover leftover;
  if (rest.starts_with(".tmp.")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with(".kept.")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with(".part.")) {
    rest.remove_prefix(6);
    leftover.partial = true;
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    leftover.suffix = leftover.suffix * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return leftover;
}

}  // namespace

std::string kept_binary_path(std::string_view staged_path) { return sibling_of_staged(staged_path, ".kept."); }

std::string partial_staged_path(std::string_view staged_path) { return sibling_of_staged(staged_path, ".part."); }

void remove_leftover_staged_files(const std::string& bin_dir, std::string_view name,
                                  std::chrono::milliseconds keep_younger_than, std::uint64_t now_suffix) {
  const auto grace = static_cast<std::uint64_t>(keep_younger_than.count());
  // Best effort, and nothing may throw: a folder that cannot be read, or
  // stops being readable, keeps what is left in it.
  std::error_code error;
  std::filesystem::directory_iterator entry(folder_to_open(bin_dir), error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const auto leftover = leftover_of(entry->path().filename().native(), name);
    if (!leftover) continue;
    // A suffix from the future (the clock was set back) counts as young.
    const bool young = leftover->suffix > now_suffix || now_suffix - leftover->suffix < grace;
    if (grace > 0 && young && !leftover->partial) continue;
    (void)::unlink(entry->path().c_str());
  }
}

}  // namespace lumbra
