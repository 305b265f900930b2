# The guest script of the power-cut test (power_cut_test.cpp), run by
# harness/vm/guest-init. Each scenario has a disk of its own, named after it,
# that holds an ext4 file system the host made, with the old build of all
# six binaries in its /bin; every write and flush the guest sends to it is
# logged. For each in turn the test build of the tool updates all six from
# the host's HTTPS server, then keelhub's job runs as systemd would run it.
# Past the file system's end each disk has room for marks: a sector written
# there straight to the disk (O_DIRECT, no flush, by /opt/lumbra/mark) says
# where in the write log each step began; the stand-ins' hook
# (mark-keelhub-starts) marks the moment keelhub's job restarts keelhub on its
# new build ("keelhub-started").
#
# When keelhub's new build keeps restarting, its job puts the old one back;
# the hook marks the job's restart of keelhub on it ("keelhub-restarted").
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
# calls (the stand-ins' call log: the tool's calls and its job's) and jobs
# (the jobs queued with systemd-run, as systemd got them), job-status,
# job-output and final-listing.
set -eu
gnu=/opt/gnu/bin
# What the tool and the job find on PATH: the stand-ins for systemd's tools,
# then GNU coreutils and util-linux (the job's ln -fP, mv -fT, flock), then
# busybox.
path=/opt/standins:$gnu:/sbin:/bin:/usr/sbin:/usr/bin
# The stand-ins' call log, off the logged disk.
calls=/tmp/standin-calls

# Runs "$@" in a clean environment, as systemd or keelhub would start it,
# with the stand-ins told how keelhub's unit behaves: systemd runs keelhub's
# installed file as its main process; its new build keeps restarting in the
# scenarios that ask for it.
with_standins() {
  env -i PATH="$path" LD_PRELOAD="$preload" LUMBRA_STANDIN_LOG="$calls" \
    LUMBRA_STANDIN_EXEC_START=/mnt/"$name"/bin/keelhub LUMBRA_STANDIN_CRASHING_STARTS="$crashing_starts" \
    LUMBRA_STANDIN_HOOK=/opt/lumbra/mark-keelhub-starts "$@"
}

run_scenario() {
  name=$1 options=$2 preload=$3 tool=$4 targets=$5 job=$6 keelhub=$7
  disk=/dev/lumbra/$name out=$LUMBRA_VM_OUT/$name
  [ "$preload" != - ] || preload=
  if [ "$targets" = all ]; then selection=--all; else selection=--binary=$targets; fi
  mkdir -p "$out" /mnt/"$name"
  rm -f "$calls" "$calls.unit" "$calls.jobs" /tmp/keelhub-started /tmp/trial-begun
  crashing_starts=0
  [ "$keelhub" = stays-up ] || crashing_starts=1
  mkdir -p "${POWER_CUT_TRIAL_DIR%/*}"
  ln -sfn /mnt/"$name"/trial "$POWER_CUT_TRIAL_DIR"

  # The stand-ins' hook marks keelhub's start by its job too.
  echo "$disk $POWER_CUT_MARK_SECTOR" >/tmp/power-cut-mark
  mark() { /opt/lumbra/mark "$1"; }

  mark mount
  mount -t ext4 -o "$options" "$disk" /mnt/"$name"

  mark tool
  status=0
  with_standins BRIGHTLOOM_BIN_DIR=/mnt/"$name"/bin LUMBRA_FIRMWARE_BASE_URL="$LUMBRA_FIRMWARE_BASE_URL" \
    "$tool" "$selection" >"$out/tool-stdout" 2>"$out/tool-stderr" || status=$?
  echo "$status" >"$out/tool-status"

  # keelhub's job, as the systemd-run stand-in queued it (its count of
  # words first), or with a changed copy of its script.
  mark job
  job_status=none
  if [ -s "$calls.jobs" ]; then
    cp "$calls.jobs" "$out/jobs"
    job_status=0
    # shellcheck disable=SC2016 # expanded by the inner bash
    (cd / && with_standins /bin/bash -c 'mapfile -d "" -t job <"$1"
      job=("${job[@]:1:job[0]+1}")
      [ "$2" = - ] || job[2]=$(cat "$2")
      exec "${job[@]}"' job "$calls.jobs" "$job") >"$out/job-output" 2>&1 || job_status=$?
  fi
  echo "$job_status" >"$out/job-status"
  # keelhub's main process runs from the disk, which must be unmounted.
  main_pid=0
  [ ! -f "$calls.unit" ] || read -r _ _ main_pid _ <"$calls.unit"
  if [ "$main_pid" != 0 ]; then
    kill -9 "$main_pid" 2>/dev/null || :
    while kill -0 "$main_pid" 2>/dev/null; do sleep 0.1; done
  fi
  cp "$calls" "$out/calls" 2>/dev/null || : >"$out/calls"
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
