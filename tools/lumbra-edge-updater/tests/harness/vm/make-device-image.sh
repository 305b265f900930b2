#!/usr/bin/env bash
# Builds the emulated device's disk: Debian 12 arm64 (minbase) with systemd,
# the arm64 package of lumbra-edge-updater installed by apt as a device
# installs it, the four units of the device in a device's shape, and the
# test device's service binaries (old builds) with a keelhub stand-in.
#
#   make-device-image.sh OUT_DIR TARGET_TABLE
#
# TARGET_TABLE is the host build's lumbra-target-table, which prints the
# tool's table of targets: each gets its old build in the bin dir.
# The package is the one make-device-package.sh left in OUT_DIR/package (the
# CTest fixture arm64_device_package, which device_image requires). Leaves in
# OUT_DIR:
#   device.img          the ext4 root file system (the guest finds it at /dev/lumbra/device)
#   programs/BUILD/     the arm64 service binary of each build (old, new, broken)
#   inputs.sha256       what the image was built from: an image whose inputs
#                       are unchanged is reused, not built again
# Needs root (mmdebstrap, binfmt_misc); installs nothing itself
# (scripts/setup/install-vm-deps.sh does). Exits 77 when this machine cannot build
# it, and 1 then in CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
repo=$(cd "$here/../../../../.." && pwd)
device_sources=$repo/tools/lumbra-edge-updater/tests/device
service_source=$repo/tools/lumbra-edge-updater/tests/harness/systemd/device_service.cpp

[ $# -eq 2 ] || die "usage: $0 OUT_DIR TARGET_TABLE"
mkdir -p "$1"
out=$(cd "$1" && pwd)
table=$("$2") || die "cannot read the targets from $2"
mapfile -t binaries < <(cut -f 1 <<<"$table")

[ "$(id -u)" -eq 0 ] || cannot_build "the device image" "it needs root (mmdebstrap, binfmt_misc)"
for tool in mmdebstrap arch-test qemu-aarch64-static aarch64-linux-gnu-g++ mke2fs dpkg-deb flock; do
  command -v "$tool" >/dev/null 2>&1 || cannot_build "the device image" "$tool is missing (bash scripts/setup/install-vm-deps.sh installs it)"
done

# Debian 12's own archive: the host's sources, without any other vendor's.
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || cannot_build "the device image" "no $sources to take Debian's mirror from"

# The arm64 maintainer scripts run on this host through qemu-aarch64-static.
# Its binfmt entry is kernel-wide; with the F flag the kernel holds the
# interpreter open, so that it works inside the image's chroot too.
register_binfmt() {
  local binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/qemu-aarch64" ] && return
  mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt" || cannot_build "the device image" "binfmt_misc cannot be mounted"
  [ -e "$binfmt/qemu-aarch64" ] ||
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register" || cannot_build "the device image" "the qemu-aarch64 binfmt entry cannot be registered"
}

build_programs() {
  local build
  for build in old new broken; do
    mkdir -p "$out/programs/$build"
    aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread -DLUMBRA_DEVICE_BUILD="\"$build\"" \
      "$service_source" -o "$out/programs/$build/device-service"
  done
}

# The file system's content, as the device gets it besides Debian and the
# package.
stage_overlay() { # DIR
  local dir=$1 unit binary
  rm -rf "$dir"
  mkdir -p "$dir/etc/systemd/system/multi-user.target.wants" "$dir/data/brightloom/bin" "$dir/opt/lumbra-device" \
    "$dir/srv/lumbra-device" "$dir/var/lib/lumbra-device" "$dir/root"
  for unit in "$device_sources"/image/units/*; do
    install -m 644 "$unit" "$dir/etc/systemd/system/"
  done
  for unit in lumbra-device.target lumbra-device-check.service; do
    ln -s "/etc/systemd/system/$unit" "$dir/etc/systemd/system/multi-user.target.wants/$unit"
  done
  install -m 755 "$device_sources/image/device-check.sh" "$dir/opt/lumbra-device/device-check.sh"
  for binary in "${binaries[@]}"; do
    install -m 755 "$out/programs/old/device-service" "$dir/data/brightloom/bin/$binary"
  done
  echo lumbra-device >"$dir/etc/hostname"
  cp "$(deb_file)" "$dir/root/lumbra-edge-updater.deb"
}

deb_file() {
  local debs=("$out"/package/lumbra-edge-updater_*_arm64.deb)
  [ -f "${debs[0]}" ] || cannot_build "the device image" "no arm64 package in $out/package (the CTest fixture arm64_device_package builds it)"
  [ ${#debs[@]} -eq 1 ] || die "not exactly one arm64 package in $out/package"
  echo "${debs[0]}"
}

# The package by what it holds, not by when it was built.
package_digest() {
  local deb
  deb=$(deb_file)
  dpkg-deb -f "$deb"
  dpkg-deb --fsys-tarfile "$deb" | tar -t -v --numeric-owner | awk '{ $4 = $5 = ""; print }'
  dpkg-deb --fsys-tarfile "$deb" | tar -x -O | sha256sum
}

# By content and names inside the tree only, so that the same inputs give
# the same digest whichever path the script was called by.
inputs_digest() {
  local build
  {
    sha256sum <"$0"
    sha256sum <"$sources"
    printf '%s\n' "${binaries[@]}"
    for build in old new broken; do sha256sum <"$out/programs/$build/device-service"; done
    (cd "$device_sources/image" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
    package_digest
  } | sha256sum | cut -d ' ' -f 1
}

# Debian's packages a device needs besides the package's own Depends, which
# apt resolves: systemd as PID 1, udev for its devices, dbus for the system
# bus (which systemd recommends and keelhub's job reads its unit over; apt
# here installs no recommended package), iproute2 for the network card,
# man-db for the manual page.
build_image() {
  local root=$out/root overlay=$out/overlay
  rm -rf "$root" "$out/device.img" "$out/device.img.part"
  stage_overlay "$overlay"
  # The hooks' "$1" is the new root, for mmdebstrap's shell to expand.
  # shellcheck disable=SC2016
  mmdebstrap --variant=minbase --architectures=arm64 --include=systemd,systemd-sysv,udev,dbus,iproute2,man-db \
    --customize-hook="sync-in $overlay /" \
    --customize-hook='chroot "$1" apt-get install -y /root/lumbra-edge-updater.deb' \
    --customize-hook='rm "$1/root/lumbra-edge-updater.deb"' \
    bookworm "$root" - <"$sources" >"$out/mmdebstrap.log" 2>&1 ||
    die "mmdebstrap failed; the end of $out/mmdebstrap.log:"$'\n'"$(tail -n 30 "$out/mmdebstrap.log")"
  # Room for the scenarios' downloads and the journal.
  mke2fs -q -F -t ext4 -L device -d "$root" "$out/device.img.part" 2G >/dev/null
  mv "$out/device.img.part" "$out/device.img"
  rm -rf "$root" "$overlay"
}

exec 9>"$out/.lock"
flock 9
started=$SECONDS
register_binfmt
deb_file >/dev/null
build_programs
digest=$(inputs_digest)
if [ -f "$out/device.img" ] && [ "$(cat "$out/inputs.sha256" 2>/dev/null)" = "$digest" ]; then
  echo "make-device-image.sh: $out/device.img is up to date ($((SECONDS - started)) s)"
  exit 0
fi
rm -f "$out/inputs.sha256"
build_image
echo "$digest" >"$out/inputs.sha256"
echo "make-device-image.sh: built $out/device.img from $(basename "$(deb_file)") in $((SECONDS - started)) s"
