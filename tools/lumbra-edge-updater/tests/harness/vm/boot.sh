#!/usr/bin/env bash
# Boots a test VM under qemu (TCG, no KVM needed) with an initramfs from
# make-initramfs.sh, waits until its guest script has run and the guest has
# powered off, and unpacks the results the guest handed back.
#
#   boot.sh ARCH INITRAMFS RUN_DIR [--timeout SECONDS]
#           [--disk NAME IMAGE]... [--logged-disk NAME IMAGE LOG]...
#           [--forward GUEST_PORT HOST_PORT]...
#
#   --disk NAME IMAGE            a raw image file as a virtio disk; the guest
#                                finds it at /dev/lumbra/NAME
#   --logged-disk NAME IMAGE LOG the same, with every write and flush the
#                                guest sends to it logged into the file LOG by
#                                QEMU's blklogwrites driver (dm-log-writes'
#                                format); LOG is created when missing
#   --forward GUEST_PORT HOST_PORT  a TCP connection the guest opens to
#                                $LUMBRA_VM_HOST:GUEST_PORT (10.0.2.100) reaches
#                                127.0.0.1:HOST_PORT on the host
#   --timeout SECONDS            the VM is killed after that long (default 300)
#
# NAME: a lower-case letter, then letters, digits or '-'; at most 20 in all,
# and not "results". The guest's network is QEMU's user network with
# restrict=on and no route out: the forwarded ports on the host's loopback are
# all it can reach.
#
# Leaves in RUN_DIR: console.log (the serial console), results.img, and
# results/ with what the guest script left in $LUMBRA_VM_OUT, plus its
# output (guest-output) and vm-status: its exit status, the guest's uptime
# when it started (boot_seconds) and how long it ran (script_seconds).
# Exits 0 when the guest script ran to its end, whatever its own status;
# otherwise 1, with the reason and the end of the console on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

[ $# -ge 3 ] || die "usage: $0 ARCH INITRAMFS RUN_DIR [--timeout S] [--disk NAME IMAGE]... [--logged-disk NAME IMAGE LOG]... [--forward GUEST_PORT HOST_PORT]..."
arch=$1 initramfs=$2 run_dir=$3
shift 3
vm_require "$arch" boot.sh
[ -f "$initramfs" ] || die "no initramfs $initramfs"

# QEMU's option syntax takes a comma as a separator; a doubled one is a comma.
escape() { echo "${1//,/,,}"; }

timeout_seconds=300
disk_args=()
disk_names=()
forwards=
add_disk() { # NAME IMAGE
  [[ $1 =~ ^[a-z][a-z0-9-]{0,19}$ ]] || die "bad disk name '$1'"
  [ "$1" != results ] || die "the disk name results is the VM's own"
  [[ " ${disk_names[*]} " != *" $1 "* ]] || die "two disks named $1"
  [ -f "$2" ] || die "no disk image $2"
  disk_names+=("$1")
}
while [ $# -gt 0 ]; do
  case $1 in
    --timeout)
      [[ ${2:-} =~ ^[0-9]+$ ]] || die "--timeout needs a number of seconds"
      timeout_seconds=$2
      shift 2
      ;;
    --disk)
      [ $# -ge 3 ] || die "--disk needs NAME IMAGE"
      add_disk "$2" "$3"
      disk_args+=(-blockdev "driver=file,filename=$(escape "$3"),node-name=$2"
        -device "virtio-blk-pci,drive=$2,serial=$2")
      shift 3
      ;;
    --logged-disk)
      [ $# -ge 4 ] || die "--logged-disk needs NAME IMAGE LOG"
      add_disk "$2" "$3"
      [ -e "$4" ] || : >"$4"
      disk_args+=(-blockdev "driver=file,filename=$(escape "$3"),node-name=$2-data"
        -blockdev "driver=file,filename=$(escape "$4"),node-name=$2-log"
        -blockdev "driver=blklogwrites,file=$2-data,log=$2-log,node-name=$2"
        -device "virtio-blk-pci,drive=$2,serial=$2")
      shift 4
      ;;
    --forward)
      [[ ${2:-} =~ ^[0-9]+$ && ${3:-} =~ ^[0-9]+$ ]] || die "--forward needs GUEST_PORT HOST_PORT"
      # QEMU starts the command for each connection the guest opens.
      forwards+=",guestfwd=tcp:$vm_host_address:$2-cmd:socat STDIO TCP:127.0.0.1:$3"
      shift 3
      ;;
    *) die "unknown argument $1" ;;
  esac
done

mkdir -p "$run_dir"
rm -rf "$run_dir/results" "$run_dir/results.img" "$run_dir/console.log"
mkdir "$run_dir/results"
# Sparse: only what the guest writes takes space.
truncate -s 256M "$run_dir/results.img"
disk_names+=(results)
disk_args+=(-blockdev "driver=file,filename=$(escape "$run_dir/results.img"),node-name=results"
  -device "virtio-blk-pci,drive=results,serial=results")

read -ra machine <<<"$(vm_machine_args "$arch")"
kernel_line="console=$(vm_console "$arch") panic=-1 quiet lumbra.epoch=$(date +%s)"
kernel_line+=" lumbra.disks=$(IFS=,; echo "${disk_names[*]}")"

started=$EPOCHREALTIME
qemu_status=0
# --foreground keeps QEMU in the caller's process group, so that whoever ends
# this script's group ends the VM too.
timeout --foreground --kill-after=10 "$timeout_seconds" "$(vm_qemu "$arch")" "${machine[@]}" \
  -nodefaults -no-user-config -display none -no-reboot \
  -kernel "$(vm_kernel "$arch")" -initrd "$initramfs" -append "$kernel_line" \
  -chardev "file,id=console,path=$(escape "$run_dir/console.log")" -serial chardev:console \
  -netdev "user,id=net,restrict=on,ipv6=off$forwards" -device virtio-net-pci,netdev=net,romfile= \
  -device virtio-rng-pci \
  "${disk_args[@]}" </dev/null || qemu_status=$?
wall=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')

tar -x -f "$run_dir/results.img" -C "$run_dir/results" 2>/dev/null || true
if [ ! -f "$run_dir/results/vm-status" ]; then
  if [ "$qemu_status" -eq 124 ]; then
    echo "boot.sh: the $arch VM did not finish within $timeout_seconds s; the end of its console:" >&2
  else
    echo "boot.sh: the $arch VM ended (qemu status $qemu_status) without finishing its script; the end of its console:" >&2
  fi
  tail -n 40 "$run_dir/console.log" >&2 || true
  exit 1
fi
status_of() { sed -n "s/^$1=//p" "$run_dir/results/vm-status"; }
echo "boot.sh: $arch: the guest script started $(status_of boot_seconds) s after the kernel," \
  "ran $(status_of script_seconds) s and ended with status $(status_of script_status);" \
  "$wall s from start to power-off" >&2
