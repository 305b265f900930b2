// The host's view of a crash state's disk: a scratch file that holds one
// state at a time, e2fsck as a device's boot runs it, and a loop mount.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "harness/process.hpp"

namespace lumbra::testing {

// Options that run e2fsprogs and util-linux, which live in sbin.
RunOptions system_tool_options();

// How a child ended: "exit N" or "signal N".
std::string outcome(const ProcessResult& result);

// Why this machine cannot check disk images by loop mount; nothing when it can.
std::optional<std::string> loop_mount_unmet_needs();

// While it lives, what this thread mounts, and what the children it starts
// mount, is in a mount namespace of its own, private. A process that makes a
// mount namespace meanwhile (a container, another developer's test) copies
// the machine's mounts, not these: it cannot keep one of them alive after it
// is unmounted, its writes not yet in its image. Throws std::runtime_error
// when it cannot be made; at its end the thread is back where it was.
class PrivateMountNamespace {
 public:
  PrivateMountNamespace();
  ~PrivateMountNamespace();
  PrivateMountNamespace(const PrivateMountNamespace&) = delete;
  PrivateMountNamespace& operator=(const PrivateMountNamespace&) = delete;

 private:
  UniqueFd outer_;  // the namespace it came from
  std::filesystem::path working_dir_;
};

// A folder for the scratch image and its mount point, on a tmpfs where the
// machine has one: every state rewrites the image whole.
class ScratchDisk {
 public:
  ScratchDisk();
  ~ScratchDisk();
  ScratchDisk(const ScratchDisk&) = delete;
  ScratchDisk& operator=(const ScratchDisk&) = delete;

  [[nodiscard]] const std::filesystem::path& image() const { return image_; }
  [[nodiscard]] const std::filesystem::path& mount_point() const { return mount_point_; }
  [[nodiscard]] const std::filesystem::path& dump_folder() const { return dump_folder_; }
  // The image holds `bytes`, in a file of its own that no earlier mount saw.
  void write(const std::string& bytes) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  std::filesystem::path dump_folder_;
};

// e2fsck as a device's boot runs it before mounting (preen), then a forced
// read-only check, which must find nothing. The preen may replay the journal
// and finish what orphaned inodes left, as ext4 itself would on mounting;
// anything else it fixes is a problem, since a cut left the file system
// damaged. Each problem in words, with e2fsck's output, and what the preen
// fixed ("journal replayed", "orphaned inodes cleared").
struct FileSystemCheck {
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
};
FileSystemCheck check_file_system(const std::filesystem::path& image);

// The forced read-only check alone: each problem in words, after `when`
// ("after a follow-up run").
std::vector<std::string> read_only_check_problems(const std::filesystem::path& image, const std::string& when);

// Copies the folder `folder` (absolute, in the file system) of the unmounted
// `image` into `into`/{its name} with debugfs, modes and links as they are,
// much faster than a loop mount. Returns the names the folder lists, "." and
// ".." left out: one that did not come out is a file debugfs cannot copy.
std::vector<std::string> copy_folder_out(const std::filesystem::path& image, const std::string& folder,
                                         const std::filesystem::path& into);

// `image` mounted on `at` through a loop device for the object's life.
class LoopMount {
 public:
  LoopMount(const std::filesystem::path& image, const std::filesystem::path& at, bool read_only);
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  // Why the mount failed; nothing when it is mounted.
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::optional<std::string> error_;
};

}  // namespace lumbra::testing
