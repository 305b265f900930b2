#include "power_cut/disk_image.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness/process.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

fs::path scratch_parent() {
  std::error_code error;
  if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// A field of mountinfo with its octal escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      text += static_cast<char>(std::stoi(std::string(field.substr(at + 1, 3)), nullptr, 8));
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

// Where this thread's namespace has a loop device mounted, in mount order.
std::vector<std::string> loop_mount_points() {
  std::ifstream info("/proc/thread-self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(info, line);) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS... - TYPE SOURCE ..."
    std::istringstream head(line);
    std::string skipped;
    std::string point;
    head >> skipped >> skipped >> skipped >> skipped >> point;
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type;
    std::string source;
    tail >> type >> source;
    if (source.starts_with("/dev/loop")) points.push_back(unescaped(point));
  }
  return points;
}

}  // namespace

// A user's PATH may leave sbin out.
RunOptions system_tool_options() {
  RunOptions options;
  const auto path = options.env.get("PATH");
  options.env.set("PATH", (path ? *path + ":" : std::string()) + "/usr/sbin:/usr/bin:/sbin:/bin");
  options.timeout_seconds = 120;
  return options;
}

std::string outcome(const ProcessResult& result) {
  return result.signal != 0 ? "signal " + std::to_string(result.signal) : "exit " + std::to_string(result.exit_code);
}

std::optional<std::string> loop_mount_unmet_needs() {
  if (::geteuid() != 0) return "loop mounts need root";
  if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control: this machine has no loop devices";
  for (const std::string tool : {"e2fsck", "mount", "mkfs.ext4"}) {
    if (run_process("/bin/sh", {"-c", "command -v " + tool}, system_tool_options()).exit_code != 0) {
      return tool + " is missing (bash scripts/setup/install-vm-deps.sh installs it)";
    }
  }
  return std::nullopt;
}

PrivateMountNamespace::PrivateMountNamespace()
    : outer_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)), working_dir_(fs::current_path()) {
  if (!outer_.valid())
    throw std::runtime_error(std::string("cannot open this thread's mount namespace: ") + std::strerror(errno));
  if (::unshare(CLONE_NEWNS) != 0) {
    throw std::runtime_error(std::string("cannot make a mount namespace: ") + std::strerror(errno));
  }
  // Copied mounts keep their propagation: a shared one would still carry new
  // mounts back to the machine's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    const int error = errno;
    ::setns(outer_.get(), CLONE_NEWNS);
    throw std::runtime_error(std::string("cannot make the mount namespace private: ") + std::strerror(error));
  }
  // The copy holds the machine's mounts, other processes' loop mounts among
  // them: each goes from here at once, or this namespace would keep it alive
  // after its owner unmounted it, as it must not keep ours.
  const std::vector<std::string> points = loop_mount_points();
  for (auto point = points.rbegin(); point != points.rend(); ++point) ::umount2(point->c_str(), MNT_DETACH);
}

PrivateMountNamespace::~PrivateMountNamespace() {
  // Entering a mount namespace moves the thread to its root folder.
  if (::setns(outer_.get(), CLONE_NEWNS) == 0) {
    std::error_code error;
    fs::current_path(working_dir_, error);
  }
}

ScratchDisk::ScratchDisk() {
  std::string pattern = (scratch_parent() / "lumbra-power-cut-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  dir_ = pattern;
  image_ = dir_ / "disk.img";
  mount_point_ = dir_ / "mnt";
  dump_folder_ = dir_ / "dump";
  fs::create_directory(mount_point_);
}

ScratchDisk::~ScratchDisk() {
  std::error_code error;
  fs::remove_all(dir_, error);
}

// Each state is a new file renamed over the last: a loop device is bound to
// a file, not to its name. Where a mount of an earlier state outlives its
// unmount (another process made a mount namespace while it was mounted, and
// its copy holds it), the loop device stays bound to the earlier file, and
// `mount -o loop` of the same file would take that device again, with the
// earlier state's file system still alive on it: a boot would see the earlier
// disk, not this one. Nor can such a file system write into a later state.
void ScratchDisk::write(const std::string& bytes) const {
  const fs::path next = image_.string() + ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + next.string());
  }
  fs::rename(next, image_);
}

namespace {

// What one line of e2fsck -fp's output says it fixed: a kind of fix it may
// make on a device's boot unasked; "" for a line that fixes nothing (the
// summary); nothing for any other fix.
std::optional<std::string> preen_fix(std::string_view line) {
  for (const auto& [text, fix] :
       {std::pair<std::string_view, std::string_view>{"recovering journal", "journal replayed"},
        {"Clearing orphaned inode", "orphaned inodes cleared"},
        {"Truncating orphaned inode", "orphaned inodes cleared"}}) {
    if (line.find(text) != std::string_view::npos) return std::string(fix);
  }
  if (line.find(" files (") != std::string_view::npos && line.find(" blocks") != std::string_view::npos) return "";
  return std::nullopt;
}

}  // namespace

FileSystemCheck check_file_system(const fs::path& image) {
  FileSystemCheck check;
  // 0: clean; 1: fixed what preening may fix.
  const ProcessResult preen = run_process("e2fsck", {"-f", "-p", image.string()}, system_tool_options());
  if (preen.exit_code != 0 && preen.exit_code != 1) {
    check.problems.push_back("e2fsck -fp (as at boot) failed, " + outcome(preen) + ":\n" + preen.out + preen.err);
    return check;
  }
  std::istringstream lines(preen.out + preen.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto fix = preen_fix(line);
    if (!fix) {
      check.problems.push_back("e2fsck -fp fixed more than the journal and orphans: " + line + "\n" + preen.out +
                               preen.err);
    } else if (!fix->empty() && std::find(check.fixes.begin(), check.fixes.end(), *fix) == check.fixes.end()) {
      check.fixes.push_back(*fix);
    }
  }
  if (preen.exit_code == 1 && check.fixes.empty() && check.problems.empty()) {
    check.problems.push_back("e2fsck -fp fixed something it did not name:\n" + preen.out + preen.err);
  }
  const auto after = read_only_check_problems(image, "after e2fsck -fp");
  check.problems.insert(check.problems.end(), after.begin(), after.end());
  return check;
}

std::vector<std::string> read_only_check_problems(const fs::path& image, const std::string& when) {
  const ProcessResult check = run_process("e2fsck", {"-f", "-n", image.string()}, system_tool_options());
  if (check.exit_code == 0) return {};
  return {"e2fsck -fn " + when + " found problems, " + outcome(check) + ":\n" + check.out + check.err};
}

std::vector<std::string> copy_folder_out(const fs::path& image, const std::string& folder, const fs::path& into) {
  std::error_code error;
  fs::remove_all(into, error);
  fs::create_directories(into);
  RunOptions options = system_tool_options();
  options.stdin_data = "ls -p " + folder + "\nrdump " + folder + " " + into.string() + "\n";
  const ProcessResult result = run_process("debugfs", {"-f", "-", image.string()}, options);
  // "ls -p" lists an entry a line as /INODE/MODE/UID/GID/NAME/SIZE/; the
  // other lines echo the requests.
  std::vector<std::string> names;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '/');) fields.push_back(field);
    if (line.starts_with('/') && fields.size() >= 6 && fields[5] != "." && fields[5] != "..") {
      names.push_back(fields[5]);
    }
  }
  return names;
}

LoopMount::LoopMount(const fs::path& image, const fs::path& at, bool read_only) : at_(at) {
  const ProcessResult mounted =
      run_process("mount", {"-t", "ext4", "-o", read_only ? "loop,ro" : "loop", image.string(), at.string()},
                  system_tool_options());
  if (mounted.exit_code != 0) error_ = "mount " + outcome(mounted) + ": " + mounted.out + mounted.err;
}

LoopMount::~LoopMount() {
  if (error_) return;
  // Written out first: a mount that still holds only detaches below, and its
  // file system stays alive, and unwritten, until the last user lets go.
  if (const int folder = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::syncfs(folder);
    ::close(folder);
  }
  // A process that has just ended may still hold the mount for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::umount2(at_.c_str(), 0) == 0 || errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace lumbra::testing
