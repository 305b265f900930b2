// What a crash state holds in its bin dir, and whether that is a state the
// updater promises: each of the six binaries whole, in its old or its new
// build, mode 0755; nothing else but whole staged files and kept binaries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::testing {

// A binary's two builds: installed before the update, and published.
struct TargetBuilds {
  std::string name;
  std::string old_build;
  std::string new_build;
};
using Builds = std::vector<TargetBuilds>;

// Whether `name` is one of the binaries the update replaces.
bool is_target(const std::string& name, const Builds& builds);

struct BinDirEntry {
  std::string name;
  std::string type;  // "file", "symlink", "folder" or "other"
  unsigned mode = 0;
  std::string content;  // of a file: "old keelhub", "new keelhub", "empty", "the first 4096 bytes of new keelhub", ...
  [[nodiscard]] std::string describe() const;  // "keelhub: file 0755, old keelhub"
};

// A staged file ("{name}.tmp.{digits}"), kept binary ("{name}.kept.{digits}")
// or partial staged file ("{name}.part.{digits}").
struct Leftover {
  std::string target;
  std::string kind;  // "tmp", "kept" or "part"
  std::uint64_t suffix = 0;
};
std::optional<Leftover> leftover_named(const std::string& file_name, const Builds& builds);

struct BinDir {
  std::vector<BinDirEntry> entries;  // by name
  // The entry of that name; nullptr when there is none.
  [[nodiscard]] const BinDirEntry* find(const std::string& name) const;
  // One line per entry: the same text for the same bin dir.
  [[nodiscard]] std::string key() const;
  // What it holds, leftovers' suffixes left out: "keelhub old, ..., keelhub.tmp new".
  [[nodiscard]] std::string summary(const Builds& builds) const;
};

BinDir read_bin_dir(const std::filesystem::path& dir, const Builds& builds);

// Each way the bin dir breaks the promise, in words.
std::vector<std::string> bin_dir_problems(const BinDir& bin_dir, const Builds& builds);

}  // namespace lumbra::testing
