#include "power_cut/bin_dir_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "harness/process.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

// The job that replaces keelhub is the only one that keeps a binary aside.
constexpr std::string_view kJobTarget = "keelhub";
constexpr unsigned kBinaryMode = 0755;

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string content_of(const std::string& content, const Builds& builds) {
  if (content.empty()) return "empty";
  for (const TargetBuilds& target : builds) {
    if (content == target.old_build) return "old " + target.name;
    if (content == target.new_build) return "new " + target.name;
  }
  const std::string size = std::to_string(content.size()) + " bytes";
  if (content.find_first_not_of('\0') == std::string::npos) return size + " of zeros";
  for (const TargetBuilds& target : builds) {
    if (target.old_build.starts_with(content)) return "the first " + size + " of old " + target.name;
    if (target.new_build.starts_with(content)) return "the first " + size + " of new " + target.name;
  }
  return size + " matching no build";
}

BinDirEntry read_entry(const fs::path& path, const Builds& builds) {
  BinDirEntry entry;
  entry.name = path.filename().string();
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    entry.type = "other";
    return entry;
  }
  entry.mode = status.st_mode & 07777U;
  if (S_ISREG(status.st_mode)) {
    entry.type = "file";
    entry.content = content_of(read_file(path), builds);
  } else if (S_ISLNK(status.st_mode)) {
    entry.type = "symlink";
  } else if (S_ISDIR(status.st_mode)) {
    entry.type = "folder";
  } else {
    entry.type = "other";
  }
  return entry;
}

// A leftover's name with its suffix as "*", so that states compare by what
// they hold.
std::string without_suffix(const std::string& name, const Builds& builds) {
  const auto leftover = leftover_named(name, builds);
  return leftover ? leftover->target + "." + leftover->kind + ".*" : name;
}

}  // namespace

bool is_target(const std::string& name, const Builds& builds) {
  return std::any_of(builds.begin(), builds.end(), [&](const TargetBuilds& target) { return target.name == name; });
}

const BinDirEntry* BinDir::find(const std::string& name) const {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const BinDirEntry& entry) { return entry.name == name; });
  return found == entries.end() ? nullptr : &*found;
}

std::string BinDirEntry::describe() const {
  std::string text = name + ": " + type + " " + octal(mode);
  if (type == "file") text += ", " + content;
  return text;
}

std::optional<Leftover> leftover_named(const std::string& file_name, const Builds& builds) {
  for (const TargetBuilds& target : builds) {
    for (const std::string kind : {"tmp", "kept", "part"}) {
      const std::string prefix = target.name + "." + kind + ".";
      if (!file_name.starts_with(prefix) || file_name.size() == prefix.size() ||
          file_name.size() > prefix.size() + 19) {
        continue;
      }
      const std::string digits = file_name.substr(prefix.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      return Leftover{target.name, kind, std::stoull(digits)};
    }
  }
  return std::nullopt;
}

std::string BinDir::key() const {
  std::string text;
  for (const BinDirEntry& entry : entries) text += entry.describe() + "\n";
  return text;
}

BinDir read_bin_dir(const fs::path& dir, const Builds& builds) {
  BinDir bin_dir;
  std::error_code error;
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    bin_dir.entries.push_back(read_entry(it->path(), builds));
  }
  std::sort(bin_dir.entries.begin(), bin_dir.entries.end(),
            [](const BinDirEntry& a, const BinDirEntry& b) { return a.name < b.name; });
  return bin_dir;
}

std::string BinDir::summary(const Builds& builds) const {
  std::string text;
  for (const BinDirEntry& entry : entries) {
    std::string word = entry.type == "file" ? entry.content : entry.type;
    // "old keelhub" beside keelhub says "old".
    if (const std::string own = " " + entry.name; word.ends_with(own) && is_target(entry.name, builds)) {
      word.resize(word.size() - own.size());
    }
    if (entry.mode != kBinaryMode) word += " " + octal(entry.mode);
    text += (text.empty() ? "" : ", ") + without_suffix(entry.name, builds) + " " + word;
  }
  return text;
}

std::vector<std::string> bin_dir_problems(const BinDir& bin_dir, const Builds& builds) {
  std::vector<std::string> problems;
  const auto whole = [](const BinDirEntry& entry, const std::string& target, bool old_allowed) {
    return entry.type == "file" && entry.mode == kBinaryMode &&
           (entry.content == "new " + target || (old_allowed && entry.content == "old " + target));
  };
  for (const TargetBuilds& target : builds) {
    const BinDirEntry* installed = bin_dir.find(target.name);
    if (installed == nullptr) {
      problems.push_back(target.name + " is missing");
    } else if (!whole(*installed, target.name, true)) {
      problems.push_back("not a whole build: " + installed->describe());
    }
  }
  for (const BinDirEntry& entry : bin_dir.entries) {
    if (is_target(entry.name, builds)) continue;
    const auto leftover = leftover_named(entry.name, builds);
    if (!leftover) {
      problems.push_back("unexpected " + entry.describe());
    } else if (leftover->kind == "tmp" && !whole(entry, leftover->target, false)) {
      // The staged file is flushed before it has a name: whole and new.
      problems.push_back("staged file not the whole new build: " + entry.describe());
    } else if (leftover->kind == "kept" && (leftover->target != kJobTarget || !whole(entry, leftover->target, true))) {
      problems.push_back("kept binary not a whole build of keelhub: " + entry.describe());
    }
    // A partial staged file may hold anything: it is renamed to its staged
    // name only once it is whole and flushed, and the next run removes it.
  }
  return problems;
}

}  // namespace lumbra::testing
