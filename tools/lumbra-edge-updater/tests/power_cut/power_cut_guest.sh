# The guest script of the power-cut test (power_cut_test.cpp), run by
# scripts/vm/guest-init. Each scenario has a disk of its own, named after it,
# that holds an ext4 file system the host made, with the old build of all
# six binaries in its /bin; every write and flush the guest sends to it is
# logged. For each in turn the test build of the tool updates all six from
# the host's HTTPS server, then keelhub's job runs as systemd would run it.
# Past the file system's end each disk has room for marks: a sector written
# there straight to the disk (O_DIRECT, no flush) says where in the write
# log each step began.
#
# Environment (besides the tool's LUMBRA_FIRMWARE_BASE_URL):
#   POWER_CUT_SCENARIOS    "NAME|MOUNT_OPTIONS|PRELOAD ..." (PRELOAD "-" for
#                          none; libeatmydata shows what the flushes are for)
#   POWER_CUT_MARK_SECTOR  the first sector past the file system
#
# Results in $LUMBRA_VM_OUT/NAME/: tool-status, tool-stdout, tool-stderr,
# systemd-run-call (its arguments, one a line), job-script (as bash ran it),
# job-status, job-output, systemctl-calls and final-listing.
set -eu
gnu=/opt/gnu/bin
# What the tool and the job find on PATH: the stand-ins for systemd's tools,
# then GNU coreutils and util-linux (the job's ln -fP, mv -fT, flock), then
# busybox.
path=/opt/standins:$gnu:/sbin:/bin:/usr/sbin:/usr/bin

run_scenario() {
  name=$1 options=$2 preload=$3
  disk=/dev/lumbra/$name out=$LUMBRA_VM_OUT/$name marks=0
  [ "$preload" != - ] || preload=
  mkdir -p "$out" /mnt/"$name"
  rm -f /tmp/job-script /tmp/systemd-run-call /tmp/systemctl-calls

  mark() {
    printf 'lumbra-power-cut-mark %s\n' "$1" |
      $gnu/dd of="$disk" bs=512 count=1 conv=sync,notrunc oflag=direct seek=$((POWER_CUT_MARK_SECTOR + marks)) status=none
    marks=$((marks + 1))
  }

  mark mount
  mount -t ext4 -o "$options" "$disk" /mnt/"$name"

  mark tool
  status=0
  env -i PATH="$path" LD_PRELOAD="$preload" BRIGHTLOOM_BIN_DIR=/mnt/"$name"/bin \
    LUMBRA_FIRMWARE_BASE_URL="$LUMBRA_FIRMWARE_BASE_URL" \
    /opt/lumbra/lumbra-edge-updater-under-test --all >"$out/tool-stdout" 2>"$out/tool-stderr" || status=$?
  echo "$status" >"$out/tool-status"

  # systemd hands a transient service its command line with each "$$" made
  # "$"; the script holds no "${".
  mark job
  job_status=none
  if [ -f /tmp/job-script ]; then
    cp /tmp/systemd-run-call "$out/systemd-run-call"
    sed 's/[$][$]/$/g' /tmp/job-script >"$out/job-script"
    job_status=0
    (cd / && env -i PATH="$path" LD_PRELOAD="$preload" /bin/bash -c "$(cat "$out/job-script")") \
      >"$out/job-output" 2>&1 || job_status=$?
  fi
  echo "$job_status" >"$out/job-status"
  cp /tmp/systemctl-calls "$out/systemctl-calls" 2>/dev/null || : >"$out/systemctl-calls"
  ls -la /mnt/"$name"/bin >"$out/final-listing"

  mark unmount
  umount /mnt/"$name"
  mark end
}

for scenario in $POWER_CUT_SCENARIOS; do
  old_ifs=$IFS
  IFS='|'
  # shellcheck disable=SC2086
  set -- $scenario
  IFS=$old_ifs
  run_scenario "$1" "$2" "$3"
done
