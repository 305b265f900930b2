# shellcheck shell=bash
# Sourced by the VM scripts (scripts/setup/install-vm-deps.sh, harness/vm/*.sh):
# where the guests' kernels and userland are kept, and what each guest
# architecture boots with. Architectures go by their Debian names: amd64, arm64.

# Outside any build folder, so that every build and work tree on the machine
# shares one download; LUMBRA_VM_CACHE moves it.
vm_cache=${LUMBRA_VM_CACHE:-/var/cache/lumbra-vm}

# The address at which a guest reaches the host's forwarded ports (see
# boot.sh --forward); the test CA's server-guest certificate names it.
vm_host_address=10.0.2.100
vm_guest_address=10.0.2.15

# Drivers the guest loads from its initramfs, with whatever they depend on:
# the disks, the network card and a source of entropy for TLS. ext4 is built
# into the kernel.
vm_modules=(virtio_pci virtio_blk virtio_net virtio-rng)

vm_check_arch() {
  case $1 in
    amd64 | arm64) ;;
    *) echo "unknown guest architecture '$1' (amd64 or arm64)" >&2 && return 1 ;;
  esac
}

# Debian packages unpacked (never installed) into the cache for a guest: the
# kernel with its modules, a static busybox, and for arm64 the ext4 tools with
# their libraries (an amd64 guest takes the host's own). The kernel's
# metapackage stands for the concrete package it depends on.
vm_guest_packages() {
  case $1 in
    amd64) echo linux-image-cloud-amd64 busybox-static ;;
    arm64) echo linux-image-cloud-arm64 busybox-static e2fsprogs libext2fs2 libblkid1 libuuid1 libcom-err2 ;;
  esac
}

vm_root() { echo "$vm_cache/$1/root"; }

# The guest's kernel image; empty when it has not been fetched.
vm_kernel() {
  local kernels=("$(vm_root "$1")"/boot/vmlinuz-*)
  [ -f "${kernels[0]}" ] && echo "${kernels[0]}"
}

vm_kernel_release() {
  local kernel
  kernel=$(vm_kernel "$1") && echo "${kernel##*/vmlinuz-}"
}

vm_qemu() {
  case $1 in
    amd64) echo qemu-system-x86_64 ;;
    arm64) echo qemu-system-aarch64 ;;
  esac
}

# The machine as the tests want it: two CPUs and 1 GiB, emulated (TCG). The
# arm64 guest has every CPU feature QEMU emulates; pauth-impdef=on would boot
# it about twice as fast, but with another pointer authentication algorithm
# than the architecture's own.
vm_machine_args() {
  case $1 in
    amd64) echo -M pc -cpu max -smp 2 -m 1024 -accel tcg ;;
    arm64) echo -M virt -cpu max -smp 2 -m 1024 -accel tcg ;;
  esac
}

vm_console() {
  case $1 in
    amd64) echo ttyS0 ;;
    arm64) echo ttyAMA0 ;;
  esac
}

vm_triplet() {
  case $1 in
    amd64) echo x86_64-linux-gnu ;;
    arm64) echo aarch64-linux-gnu ;;
  esac
}

# Where the guest's shared libraries are looked up, in order: Debian's
# multiarch folders of the host (the arm64 ones hold what the cross build
# links against), then what the cache unpacked, then the cross toolchain's.
vm_library_dirs() {
  local triplet root
  triplet=$(vm_triplet "$1")
  root=$(vm_root "$1")
  echo "/lib/$triplet /usr/lib/$triplet $root/lib/$triplet $root/usr/lib/$triplet /usr/$triplet/lib"
}

# The ext4 tools every guest gets: the host's own for amd64, Debian's arm64
# build from the cache for arm64.
vm_mke2fs() {
  case $1 in
    amd64) echo /sbin/mke2fs ;;
    arm64) echo "$(vm_root arm64)/sbin/mke2fs" ;;
  esac
}

# The ELF machine that readelf names for the guest's programs.
vm_elf_machine() {
  case $1 in
    amd64) echo 'Advanced Micro Devices X86-64' ;;
    arm64) echo AArch64 ;;
  esac
}

# Prints why a VM of this architecture cannot boot here; nothing when it can.
vm_unmet_needs() {
  local arch=$1 tool
  for tool in "$(vm_qemu "$arch")" socat cpio readelf modinfo mke2fs timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is missing (bash scripts/setup/install-vm-deps.sh installs it)"
      return
    fi
  done
  # install-vm-deps.sh moves an architecture's folder into place only once
  # every package is unpacked in it, and writes the list last.
  if [ ! -f "$vm_cache/$arch/packages" ] || [ -z "$(vm_kernel "$arch")" ]; then
    echo "no $arch guest kernel in $vm_cache (bash scripts/setup/install-vm-deps.sh fetches it)"
  fi
}

# A script's first check: exits 1, with the reason on standard error after
# the script's name, when a guest of ARCH cannot boot here.
vm_require() { # ARCH SCRIPT_NAME
  vm_check_arch "$1" || exit 1
  local reason
  reason=$(vm_unmet_needs "$1")
  [ -z "$reason" ] || {
    echo "$2: $reason" >&2
    exit 1
  }
}

# A script's own failure, said under its name.
die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# Where this machine cannot build WHAT that a test needs: a skip (status 77)
# that says why, and in CI, where every test must run, a failure.
cannot_build() {
  echo "${0##*/}: cannot build $1 here: ${*:2}" >&2
  [ -z "${CI:-}" ] || exit 1
  exit 77
}
