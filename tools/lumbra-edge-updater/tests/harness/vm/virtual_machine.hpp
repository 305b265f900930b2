// A throw-away virtual machine for a test, through harness/vm/: qemu (TCG,
// no KVM needed) boots Debian's cloud kernel for amd64 or arm64 into an
// initramfs whose /init runs one guest script and powers off. Files go in
// with the initramfs; results come back in a folder; disks are raw image
// files, one of them optionally with every write and flush logged.
//
// The guest script runs under busybox sh; harness/vm/guest-init lists what
// it finds: $LUMBRA_VM_OUT for its results, each disk at /dev/lumbra/NAME,
// the host's forwarded ports at $LUMBRA_VM_HOST (kVmHostAddress).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::testing {

enum class GuestArch { amd64, arm64 };
std::string arch_name(GuestArch arch);  // Debian's name: "amd64", "arm64"

// Where a guest reaches the host's forwarded ports, as harness/vm/lib.sh sets
// it. The test CA's server-guest certificate (ServerCertificate::guest) is
// valid for it.
inline constexpr std::string_view kVmHostAddress = "10.0.2.100";

struct VmFile {
  std::filesystem::path host;
  std::string guest;  // absolute; an ELF file brings the shared libraries it needs
};

struct VmDisk {
  std::string name;             // lower case, at most 20 characters; the guest finds it at /dev/lumbra/{name}
  std::filesystem::path image;  // a raw image file
  // When set, QEMU's blklogwrites driver appends every write and flush the
  // guest sends to this disk to the file here, in dm-log-writes' format.
  std::optional<std::filesystem::path> write_log;
};

struct VmForward {
  std::uint16_t guest_port;  // at kVmHostAddress in the guest
  std::uint16_t host_port;   // on 127.0.0.1
};

struct VmSetup {
  GuestArch arch = GuestArch::amd64;
  std::filesystem::path guest_script;
  std::vector<VmFile> files;
  std::vector<std::pair<std::string, std::string>> env;  // for the guest script
  std::vector<VmDisk> disks;
  std::vector<VmForward> forwards;
  int timeout_seconds = 300;
};

struct VmRun {
  // The guest script ran to its end and its results came back; otherwise
  // `failure` says why, with the end of the console.
  bool finished = false;
  std::string failure;
  int script_status = -1;
  std::filesystem::path results;  // what the script left in $LUMBRA_VM_OUT, and its output in guest-output
  std::filesystem::path console;  // the serial console's log
  double boot_seconds = 0;        // from the kernel's start to the script's
  double script_seconds = 0;
  double wall_seconds = 0;  // from qemu's start (the initramfs built) to its end
};

// Why a VM of this architecture cannot boot on this machine; nothing when it can.
std::optional<std::string> vm_unmet_needs(GuestArch arch);

// Builds the initramfs in `run_dir`, boots it and waits until the guest has
// powered off or the setup's time is up.
VmRun run_vm(const VmSetup& setup, const std::filesystem::path& run_dir);

// A guest's disk image: `size` bytes of holes, for mkfs in the guest.
void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size);

// What the host's e2fsprogs read from a disk image, without mounting it:
// debugfs's output for `request` (such as "cat /bin/x" or "ls -p /bin").
std::string debugfs(const std::filesystem::path& image, const std::string& request);

}  // namespace lumbra::testing
