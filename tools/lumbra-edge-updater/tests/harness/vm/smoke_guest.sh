# The guest script of the VM smoke test (vm_smoke_test.cpp), run by
# harness/vm/guest-init: makes an ext4 file system on the bin disk, lets the
# tool update path-planner there from the host's HTTPS server, and reports
# what happened in $LUMBRA_VM_OUT. The disk is unmounted at the end, so that
# the host can read the file system from its image.
#
# The file system leaves the disk's last MiB free: a mark written there
# straight to the disk before and after the tool's run tells the host which
# of the logged writes and flushes are the tool's.
set -eu
out=$LUMBRA_VM_OUT
uptime_now() { cut -d ' ' -f 1 /proc/uptime; }
disk=/dev/lumbra/bin
mark_block=$((63 * 256))
mark() {
  printf 'lumbra-vm-smoke-mark %s\n' "$1" | dd of=$disk bs=4096 count=1 conv=sync,notrunc oflag=direct \
    seek=$mark_block 2>/dev/null
  mark_block=$((mark_block + 1))
}

# Every block written now, so that nothing of the file system's own set-up
# is left for later; and no commit of its own for minutes.
mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 $disk 63M
mkdir -p /mnt/bin
mount -t ext4 -o commit=300 $disk /mnt/bin
awk '$2 == "/mnt/bin" { print $3 }' /proc/mounts >"$out/fs-type"
sync

mark tool
started=$(uptime_now)
status=0
BRIGHTLOOM_BIN_DIR=/mnt/bin /opt/lumbra/lumbra-edge-updater-under-test --binary path-planner \
  >"$out/tool-stdout" 2>"$out/tool-stderr" || status=$?
mark tool-ended
echo "$status" >"$out/tool-status"
awk -v a="$started" -v b="$(uptime_now)" 'BEGIN { printf "%.2f\n", b - a }' >"$out/tool-seconds"
umount /mnt/bin

# The user network's gateway would lead to the host's own loopback; with
# QEMU's restrict=on only the forwarded port does.
if nc -w 5 10.0.2.2 "$HOST_SERVER_PORT" </dev/null >/dev/null 2>&1; then
  echo reached
else
  echo refused
fi >"$out/gateway"
