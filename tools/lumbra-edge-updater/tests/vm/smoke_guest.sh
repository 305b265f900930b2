# The guest script of the VM smoke test (vm_smoke_test.cpp), run by
# scripts/vm/guest-init: makes an ext4 file system on the bin disk, lets the
# tool update path-planner there from the host's HTTPS server, and reports
# what happened in $LUMBRA_VM_OUT. The disk is unmounted at the end, so that
# the host can read the file system from its image.
set -eu
out=$LUMBRA_VM_OUT
uptime_now() { cut -d ' ' -f 1 /proc/uptime; }

mkfs.ext4 -q /dev/lumbra/bin
mkdir -p /mnt/bin
mount -t ext4 /dev/lumbra/bin /mnt/bin
awk '$2 == "/mnt/bin" { print $3 }' /proc/mounts >"$out/fs-type"

started=$(uptime_now)
status=0
BRIGHTLOOM_BIN_DIR=/mnt/bin /opt/lumbra/lumbra-edge-updater-under-test --binary path-planner \
  >"$out/tool-stdout" 2>"$out/tool-stderr" || status=$?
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
