// The host's view of a crash state's disk (disk_image.hpp) on a machine where
// other processes come and go: each state that the explorer writes to its
// scratch disk is the disk that the boot's mount then finds, whatever became
// of the mounts of earlier states.
#include "power_cut/disk_image.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

// An ext4 image of 8 MiB whose file /state holds `content`.
std::string image_holding(const fs::path& dir, const std::string& content) {
  const fs::path root = dir / ("root-" + content);
  fs::create_directories(root);
  write_file(root / "state", content);
  const fs::path image = dir / (content + ".img");
  write_file(image, "");
  fs::resize_file(image, 8 << 20);
  const ProcessResult made =
      run_process("mkfs.ext4", {"-q", "-F", "-d", root.string(), image.string()}, system_tool_options());
  if (made.exit_code != 0) throw std::runtime_error("mkfs.ext4: " + made.err);
  return read_file(image);
}

// What /state holds in `image`, mounted as the boot's recovery mounts it: by
// `mount -o loop`, in a mount namespace of its own.
std::string state_as_a_boot_mounts_it(const fs::path& image, const fs::path& at) {
  const ProcessResult booted = run_process(
      "unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c",
       "set -e; mount -o loop \"$1\" \"$2\"; cat \"$2/state\"; umount \"$2\"", "boot", image.string(), at.string()},
      system_tool_options());
  return booted.exit_code == 0 ? booted.out : "mount failed: " + booted.err;
}

// Another developer's container or test made a mount namespace while a
// state was mounted: its copy of that mount keeps the loop device and the
// file system on it alive after the explorer has unmounted it. The next
// state must still be the disk the boot finds.
TEST(ScratchDisk, ABootSeesTheStateWrittenThoughAnEarlierMountLivesOnInAnotherNamespace) {
  LUMBRA_REQUIRE(loop_mount_unmet_needs());
  const TempDir dir;
  const std::string earlier = image_holding(dir.path(), "earlier");
  const std::string later = image_holding(dir.path(), "later");
  const PrivateMountNamespace private_mounts;
  const ScratchDisk scratch;

  scratch.write(earlier);
  std::optional<BackgroundProcess> other_namespace;
  {
    const LoopMount mount(scratch.image(), scratch.mount_point(), false);
    ASSERT_FALSE(mount.error()) << *mount.error();
    ASSERT_EQ(read_file(scratch.mount_point() / "state"), "earlier");
    other_namespace.emplace("unshare", std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                                                "echo held; exec sleep 60"});
    ASSERT_TRUE(other_namespace->read_until("held"));
  }

  scratch.write(later);
  EXPECT_EQ(state_as_a_boot_mounts_it(scratch.image(), scratch.mount_point()), "later");
  // And again once nothing holds the earlier mount.
  other_namespace.reset();
  scratch.write(earlier);
  EXPECT_EQ(state_as_a_boot_mounts_it(scratch.image(), scratch.mount_point()), "earlier");
}

// What `image` holds at `path`, read from the file without a mount.
std::string file_in_image(const fs::path& image, const std::string& path) {
  const ProcessResult dumped = run_process("debugfs", {"-R", "cat " + path, image.string()}, system_tool_options());
  return dumped.out;
}

// The machine's mount namespace, held open for a process that is to make
// one of its own from it, as another developer's container would.
class MachineNamespace {
 public:
  MachineNamespace() : fd_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {}
  ~MachineNamespace() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineNamespace(const MachineNamespace&) = delete;
  MachineNamespace& operator=(const MachineNamespace&) = delete;
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  [[nodiscard]] std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

// The start of a holder's script: it keeps no loop mount of other processes
// on the machine, only those under "$1".
constexpr const char* kOthersLoopMountsLetGo =
    "findmnt -rn -o TARGET,SOURCE | while read -r target source; do"
    "  case $source in /dev/loop*) case $target in \"$1\"*) ;; *) umount -l \"$target\" ;; esac ;; esac;"
    " done; ";

// A state the follow-up run updated must be in its image once unmounted,
// for the check that reads the image after it, whatever still holds the
// mount: a mount namespace that another process made from the machine's
// meanwhile (as another developer's container would), or a process still
// inside it (its unmount then only detaches it).
TEST(ScratchDisk, WhatIsWrittenThroughAMountIsInTheImageOnceUnmountedWhateverStillHoldsIt) {
  LUMBRA_REQUIRE(loop_mount_unmet_needs());
  const TempDir dir;
  const std::string image = image_holding(dir.path(), "before");
  const MachineNamespace machine;
  ASSERT_TRUE(machine.open());
  const PrivateMountNamespace private_mounts;
  const ScratchDisk scratch;
  const std::string at = scratch.mount_point().string();
  const struct {
    const char* holder;
    std::vector<std::string> command;
  } cases[] = {
      {"another process's mount namespace",
       {"nsenter", "--mount=" + machine.path(), "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        std::string(kOthersLoopMountsLetGo) + "echo held; exec sleep 60", "holder", at}},
      {"a process inside the mount", {"/bin/sh", "-c", "cd \"$1\" && echo held && exec sleep 60", "holder", at}},
  };
  for (const auto& [holder, command] : cases) {
    SCOPED_TRACE(holder);
    scratch.write(image);
    std::optional<BackgroundProcess> holding;
    {
      const LoopMount mount(scratch.image(), scratch.mount_point(), false);
      ASSERT_FALSE(mount.error()) << *mount.error();
      write_file(scratch.mount_point() / "written", "through the mount");
      holding.emplace(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
      ASSERT_TRUE(holding->read_until("held"));
    }
    EXPECT_EQ(file_in_image(scratch.image(), "/written"), "through the mount");
    EXPECT_EQ(read_only_check_problems(scratch.image(), "after the mount"), std::vector<std::string>{});
  }
}

// `image` loop-mounted on `at` in the machine's mount namespace, as another
// process would have it, until unmount() or the object's end.
class MachineLoopMount {
 public:
  MachineLoopMount(const MachineNamespace& machine, const fs::path& image, const fs::path& at)
      : machine_(machine), image_(image), at_(at) {
    mounted_ = run("mount -o loop \"$1\" \"$2\"").exit_code == 0;
  }
  ~MachineLoopMount() {
    if (mounted_) (void)run("umount \"$2\"");
  }
  MachineLoopMount(const MachineLoopMount&) = delete;
  MachineLoopMount& operator=(const MachineLoopMount&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  ProcessResult write_into(const std::string& name) const { return run("echo written >\"$2/" + name + "\""); }
  ProcessResult unmount() {
    mounted_ = false;
    return run("umount \"$2\"");
  }

 private:
  [[nodiscard]] ProcessResult run(const std::string& script) const {
    return run_process("nsenter",
                       {"--mount=" + machine_.path(), "/bin/sh", "-c", script, "other", image_.string(), at_.string()},
                       system_tool_options());
  }
  const MachineNamespace& machine_;
  fs::path image_;
  fs::path at_;
  bool mounted_ = false;
};

// The explorer's namespace is a copy of the machine's, taken while other
// processes (another developer's explorer) may have a disk loop-mounted:
// their unmount must still write their disk out, as ours must.
TEST(ScratchDisk, ThePrivateNamespaceKeepsNoLoopMountOfOtherProcesses) {
  LUMBRA_REQUIRE(loop_mount_unmet_needs());
  const TempDir dir;
  const MachineNamespace machine;
  ASSERT_TRUE(machine.open());
  const fs::path image = dir.path() / "other.img";
  write_file(image, image_holding(dir.path(), "other"));
  fs::create_directories(dir.path() / "other");
  MachineLoopMount other(machine, image, dir.path() / "other");
  ASSERT_TRUE(other.mounted());
  ASSERT_EQ(other.write_into("written").exit_code, 0);

  const PrivateMountNamespace private_mounts;
  const ProcessResult unmounted = other.unmount();
  ASSERT_EQ(unmounted.exit_code, 0) << unmounted.err;
  EXPECT_EQ(file_in_image(image, "/written"), "written\n");
}

}  // namespace
}  // namespace lumbra::testing
