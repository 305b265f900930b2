#!/usr/bin/env bash
# Installs what the test VMs need (tools/lumbra-edge-updater/tests/harness/vm/): qemu for amd64 and arm64
# guests and the host tools that build and boot them, and unpacks Debian's
# cloud kernels, a static busybox and the arm64 ext4 tools into the VM cache
# (tools/lumbra-edge-updater/tests/harness/vm/lib.sh: /var/cache/lumbra-vm, or LUMBRA_VM_CACHE).
#
#   bash scripts/setup/install-vm-deps.sh
#
# Safe to run again, and quick when nothing changed. Guest packages are
# fetched with apt-get download and unpacked with dpkg-deb, never installed:
# a kernel package would run the host's initramfs and boot loader hooks.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
cd "$(dirname "$0")/../.."
# The arm64 guest's packages come from Debian's arm64 architecture, which the
# cross build adds; its test runs the cross-built tool.
bash scripts/setup/install-cross-deps.sh
source tools/lumbra-edge-updater/tests/harness/vm/lib.sh

# libeatmydata1: the power-cut test shows with it what an update without
# flushes leaves. mmdebstrap and qemu-user-static build the emulated device's
# arm64 root file system (tools/lumbra-edge-updater/tests/harness/vm/make-device-image.sh): its maintainer
# scripts run under qemu-aarch64-static.
host_packages=(qemu-system-x86 qemu-system-arm e2fsprogs cpio socat binutils kmod coreutils libeatmydata1
  mmdebstrap arch-test qemu-user-static)

install_missing_packages "${host_packages[@]}"

# "name:arch=version" of the candidate of every guest package, one a line,
# the kernel's metapackage replaced by the concrete kernel it depends on. One
# apt-cache call for all: each call can take seconds to load apt's lists.
resolve_guest_packages() {
  local arch package queries=()
  for arch in amd64 arm64; do
    for package in $(vm_guest_packages "$arch"); do
      queries+=("$package:$arch")
    done
  done
  local resolved
  resolved=$(apt-cache show --no-all-versions "${queries[@]}" 2>/dev/null | awk '
    /^Package: / { name = $2 } /^Version: / { version = $2 } /^Architecture: / { arch = $2 }
    /^Depends: / { depends = substr($0, 10) }
    /^$/ { if (name != "") emit(); name = depends = "" }
    END { if (name != "") emit() }
    function emit() {
      if (name ~ /^linux-image-cloud-/) {
        if (!match(depends, /^linux-image-[^ ]+ \(= [^)]+\)$/)) { print "bad kernel: " depends; return }
        split(depends, d, /[ ()=]+/)
        name = d[1]; version = d[2]
      }
      print name ":" arch "=" version
    }')
  if [ "$(grep -c '^[^ ]*:[a-z0-9]*=[^ ]*$' <<<"$resolved")" -ne "${#queries[@]}" ]; then
    echo "install-vm-deps.sh: apt does not resolve every guest package (${queries[*]}): $resolved" >&2
    return 1
  fi
  echo "$resolved"
}

# Downloads and unpacks the packages into a fresh folder beside the cache's
# folder for the architecture, then swaps it in: a folder there is complete.
fetch_guest_packages() {
  local arch=$1
  shift
  local staging deb
  staging=$(mktemp -d "$vm_cache/.$arch.XXXXXX")
  chmod 755 "$staging"
  mkdir "$staging/debs" "$staging/root"
  # apt downloads as its own user where it can.
  if id _apt >/dev/null 2>&1; then chown _apt "$staging/debs"; fi
  (cd "$staging/debs" && apt-get download -qq "$@")
  for deb in "$staging"/debs/*.deb; do dpkg-deb -x "$deb" "$staging/root"; done
  rm -rf "$staging/debs"
  printf '%s\n' "$@" >"$staging/packages"
  rm -rf "$vm_cache/$arch.old"
  if [ -d "$vm_cache/$arch" ]; then mv "$vm_cache/$arch" "$vm_cache/$arch.old"; fi
  mv "$staging" "$vm_cache/$arch"
  rm -rf "$vm_cache/$arch.old"
  echo "install-vm-deps.sh: $arch guest: $(vm_kernel_release "$arch") in $vm_cache/$arch"
}

# The architectures whose folder holds other packages than `wanted` names.
changed_arches() {
  local wanted=$1 arch
  for arch in amd64 arm64; do
    [ "$(cat "$vm_cache/$arch/packages" 2>/dev/null)" = "$(grep ":$arch=" <<<"$wanted")" ] || echo "$arch"
  done
}

mkdir -p "$vm_cache"
# One run at a time changes the cache.
exec 9>"$vm_cache/.lock"
flock 9
# What a run that failed half-way left behind.
rm -rf "$vm_cache"/.amd64.* "$vm_cache"/.arm64.*
wanted=$(resolve_guest_packages)
changed=$(changed_arches "$wanted")
if [ -n "$changed" ]; then
  # The lists may name versions the mirror no longer has: fetch from fresh ones.
  $as_root apt-get update -qq
  wanted=$(resolve_guest_packages)
  for arch in $(changed_arches "$wanted"); do
    mapfile -t packages < <(grep ":$arch=" <<<"$wanted")
    fetch_guest_packages "$arch" "${packages[@]}"
  done
fi
