# The guest script of the power-cut test (power_cut_test.cpp), run by
# harness/vm/guest-init. Each scenario has a disk of its own, named after it,
# that holds an ext4 file system the host made, with the old build of all
# six binaries in its /bin; every write and flush the guest sends to it is
# logged. For each in turn the test build of the tool updates all six from
# the host's HTTPS server, then keelhub's job runs as systemd would run it.
# Past the file system's end each disk has room for marks: a sector written
# there straight to the disk (O_DIRECT, no flush, by /opt/lumbra/mark) says
# where in the write log each step began; the systemctl stand-in marks the
# moment keelhub's job restarts keelhub on its new build ("keelhub-started").
#
# When keelhub's new build keeps restarting, its job puts the old one back;
# the systemctl stand-in marks the job's restart of keelhub on it
# ("keelhub-restarted").
#
# keelhub's job records its trial in the test build's trial dir, which here
# is a link to the disk's /trial; the sha256sum stand-in marks the moments
# the job records the trial ("trial-begun", just before its rename) and ends
# it ("trial-ending").
#
# Environment (besides the tool's LUMBRA_FIRMWARE_BASE_URL):
#   POWER_CUT_SCENARIOS    "NAME|MOUNT_OPTIONS|PRELOAD|TOOL|TARGETS|JOB|KEELHUB ..."
#                          (PRELOAD "-" for none; libeatmydata shows what the
#                          flushes are for; TOOL the build of the tool in the
#                          guest; TARGETS "all" or a list for --binary; JOB
#                          "-" for the job the tool hands over, or a changed
#                          copy of its script run with the tool's arguments;
#                          KEELHUB "stays-up", or "restarts" for a new build
#                          that systemd keeps restarting)
#   POWER_CUT_MARK_SECTOR  the first sector past the file system
#   POWER_CUT_TRIAL_DIR    the folder of keelhub's trial records in the test build
#
# Results in $LUMBRA_VM_OUT/NAME/: tool-status, tool-stdout, tool-stderr,
# systemd-run-call (its arguments, one a line), job-command (the script and
# its arguments as systemd got them, NUL-terminated),
# job-status, job-output, systemctl-calls and final-listing.
set -eu
gnu=/opt/gnu/bin
# What the tool and the job find on PATH: the stand-ins for systemd's tools,
# then GNU coreutils and util-linux (the job's ln -fP, mv -fT, flock), then
# busybox.
path=/opt/standins:$gnu:/sbin:/bin:/usr/sbin:/usr/bin

run_scenario() {
  name=$1 options=$2 preload=$3 tool=$4 targets=$5 job=$6 keelhub=$7
  disk=/dev/lumbra/$name out=$LUMBRA_VM_OUT/$name
  [ "$preload" != - ] || preload=
  if [ "$targets" = all ]; then selection=--all; else selection=--binary=$targets; fi
  mkdir -p "$out" /mnt/"$name"
  rm -f /tmp/job-command /tmp/systemd-run-call /tmp/systemctl-calls /tmp/keelhub-restarts /tmp/keelhub-started \
    /tmp/trial-begun
  # The stand-in systemd runs keelhub's installed file as its main process.
  echo /mnt/"$name"/bin/keelhub >/tmp/keelhub-program
  mkdir -p "${POWER_CUT_TRIAL_DIR%/*}"
  ln -sfn /mnt/"$name"/trial "$POWER_CUT_TRIAL_DIR"
  [ "$keelhub" = stays-up ] || : >/tmp/keelhub-restarts

  # The systemctl stand-in marks keelhub's start by its job too.
  echo "$disk $POWER_CUT_MARK_SECTOR" >/tmp/power-cut-mark
  mark() { /opt/lumbra/mark "$1"; }

  mark mount
  mount -t ext4 -o "$options" "$disk" /mnt/"$name"

  mark tool
  status=0
  env -i PATH="$path" LD_PRELOAD="$preload" BRIGHTLOOM_BIN_DIR=/mnt/"$name"/bin \
    LUMBRA_FIRMWARE_BASE_URL="$LUMBRA_FIRMWARE_BASE_URL" \
    "$tool" "$selection" >"$out/tool-stdout" 2>"$out/tool-stderr" || status=$?
  echo "$status" >"$out/tool-status"

  # systemd hands a transient service its command line with each "$$" made
  # "$" (the tool doubles every "$" it hands over).
  mark job
  job_status=none
  if [ -f /tmp/job-command ]; then
    cp /tmp/systemd-run-call "$out/systemd-run-call"
    cp /tmp/job-command "$out/job-command"
    job_status=0
    rm -f /tmp/keelhub-state /tmp/keelhub-invocation /tmp/keelhub-pid
    # shellcheck disable=SC2016 # expanded by the inner bash
    (cd / && /bin/bash -c 'mapfile -d "" -t words <"$1"
      words=("${words[@]//\$\$/\$}")
      [ "$4" = - ] || words[0]=$(cat "$4")
      exec env -i PATH="$2" LD_PRELOAD="$3" /bin/bash -c "${words[@]}"' job "$out/job-command" "$path" "$preload" "$job") \
      >"$out/job-output" 2>&1 || job_status=$?
  fi
  echo "$job_status" >"$out/job-status"
  # keelhub's main process runs from the disk, which must be unmounted.
  if [ -s /tmp/keelhub-pid ] && [ "$(cat /tmp/keelhub-pid)" != 0 ]; then
    kill -9 "$(cat /tmp/keelhub-pid)" 2>/dev/null || :
    while kill -0 "$(cat /tmp/keelhub-pid)" 2>/dev/null; do sleep 0.1; done
  fi
  rm -f /tmp/keelhub-pid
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
  run_scenario "$1" "$2" "$3" "$4" "$5" "$6" "$7"
done
