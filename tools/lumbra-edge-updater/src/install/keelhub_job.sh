#!/bin/bash
# keelhub's self-update job. The tool cannot replace keelhub in-process:
# keelhub started it and reads its progress. So it queues this script as a
# transient systemd service, and the script replaces keelhub once the run has
# ended. keelhub is the only way a fix can reach the device, so this script
# must never leave it lost or stopped.
#
# The tool builds this file in and hands it over as
#   systemd-run --no-block --remain-after-exit --description="keelhub self-update" \
#     /bin/bash -c SCRIPT keelhub-self-update STAGED INSTALLED KEPT BIN_DIR SETTLING LOCK_WAIT TRIAL_DIR
# with every "$" written "$$", since systemd expands "$NAME" in a transient
# unit's command line. Nothing of it is written to the device's disk.
#
#   STAGED     the new build, mode 0755, flushed: BIN_DIR/keelhub.tmp.SUFFIX
#   INSTALLED  BIN_DIR/keelhub
#   KEPT       the old build's second name while the new one is tried
#   BIN_DIR    the folder, locked as a run locks it
#   SETTLING   seconds the new build must stay up
#   LOCK_WAIT  seconds to wait for a run that holds BIN_DIR
#   TRIAL_DIR  the package's folder of trial records (a build setting)
#
# Contract:
# - Bounded. It ends within LOCK_WAIT + 19 * SETTLING + 300 seconds,
#   whatever keelhub's unit says (only a flush of a failing disk can hold it
#   longer): every systemctl call runs with --no-block and under timeout
#   (15 s at most, and fewer than 20 of them outside the waits), each wait
#   for keelhub's unit to stop or start is at most 3 * SETTLING, and the
#   settling at most 10 * SETTLING.
# - When it ends, keelhub is running the build that stays installed: the new
#   one, which stayed up through the whole settling time, or the old one, put
#   back and flushed.
# - "Stayed up": active on the same invocation (InvocationID unchanged) for
#   SETTLING seconds, and longer than the unit's own restart delay and
#   watchdog, up to 10 * SETTLING.
# - After a rollback, keelhub's failed state and start limit are reset and it
#   is restarted, so that it runs the old build even if systemd had given up
#   on the new one or is still running it.
# - The rollback never stops half-way: each step that fails is reported on
#   standard error (the job's journal) and the next one still runs.
# - Under the lock, it goes on only if its staged file is there and is the
#   newest staged keelhub; otherwise it leaves keelhub alone, removes its own
#   staged file and succeeds: a newer job installs the newer build.
# - The old build keeps a second name, a hard link or else a flushed copy. A
#   bin dir where neither can be made fails the job before keelhub is stopped.
# - A trial that a reboot cuts short is undone at the next boot: from just
#   before the rename until the new build has stayed up (or the old one is
#   back and flushed), a flushed record in TRIAL_DIR names the paths, and
#   lumbra-edge-updater-trial.service, before keelhub starts, puts the kept
#   build back if it finds one.
# - It asks systemd only what systemd 239 answers ("show -p NAME --value").
#
# Exit status: 0 when the new build is installed and up, or when there was
# nothing for this job to install; 1 when keelhub was left on, or put back
# to, its old build. The unit's result therefore says whether it rolled back.
set -uo pipefail

readonly unit=keelhub
readonly staged=$1 installed=$2 kept=$3 bin_dir=$4 settling=$5 lock_wait=$6 trial_dir=$7
# Each wait for keelhub's unit to stop or start: systemd's default start and
# stop timeout (90 s) with the shipped settling time of 30 s.
readonly unit_wait=$((3 * settling))
readonly longest_settling=$((10 * settling))
# flock's exit status when its wait ran out.
readonly lock_timed_out=75
# A systemctl call that only asks or queues still waits on the manager's bus.
readonly call_limit=10

say() { echo "keelhub self-update: $*" >&2; }

sysctl() { timeout --kill-after=5 "$call_limit" systemctl "$@"; }

# One property of keelhub's unit, in the form systemd 239 understands.
property() { sysctl show -p "$1" --value "$unit"; }

# A systemd time span ("1min 30s", "100ms", "infinity") in whole seconds,
# rounded up; infinity is a very large number.
span_seconds() {
  local span=$1 total_ms=0 word number suffix
  [ "$span" = infinity ] && {
    echo 999999999
    return
  }
  for word in $span; do
    number=${word%%[!0-9]*}
    suffix=${word#"$number"}
    [ -n "$number" ] || continue
    case $suffix in
      us | usec) total_ms=$((total_ms + (number + 999) / 1000)) ;;
      ms | msec) total_ms=$((total_ms + number)) ;;
      '' | s | sec) total_ms=$((total_ms + number * 1000)) ;;
      min | m) total_ms=$((total_ms + number * 60000)) ;;
      h | hr) total_ms=$((total_ms + number * 3600000)) ;;
      d) total_ms=$((total_ms + number * 86400000)) ;;
    esac
  done
  echo $(((total_ms + 999) / 1000))
}

# Waits until keelhub's ActiveState is one of the given states; fails once
# `unit_wait` seconds have passed, or at once when it is "failed" and that
# is not one of them (a start that systemd has given up on).
wait_for_state() {
  local deadline=$((SECONDS + unit_wait)) state wanted
  while :; do
    state=$(property ActiveState)
    for wanted; do [ "$state" = "$wanted" ] && return 0; done
    if [ "$state" = failed ] || [ $SECONDS -ge $deadline ]; then
      say "$unit is ${state:-unknown}, not $*"
      return 1
    fi
    sleep 0.2
  done
}

# Takes the bin dir's lock as a run takes it, waiting at most `lock_wait`
# seconds for a run in progress. A bin dir that cannot be locked is updated
# without the lock, as a run would do.
take_lock() {
  exec 9<"$bin_dir" || return 0
  flock -n 9 && return 0
  local status=0
  flock -w "$lock_wait" -E "$lock_timed_out" 9 || status=$?
  if [ $status -eq $lock_timed_out ]; then
    say "the bin dir stayed busy for ${lock_wait} s; keelhub keeps its old build"
    return 1
  fi
  # The run that held it has just ended: keelhub reads its last line and
  # reaps it before being stopped.
  sleep 2
}

# The suffix of a staged keelhub's name, when it is one: digits only.
suffix_of() {
  local suffix=${1##*/keelhub.tmp.}
  [ "$suffix" != "$1" ] && [ -n "$suffix" ] && [ -z "${suffix//[0-9]/}" ] && echo "$suffix"
}

# True when the staged file is there and no staged keelhub is newer: jobs
# that waited together for the lock may take it in any order, and an older
# build must not be installed after a newer one.
staged_is_newest() {
  [ -f "$staged" ] || {
    say "$staged is gone; keelhub is left alone"
    return 1
  }
  local own other file
  own=$(suffix_of "$staged") || return 0
  for file in "$bin_dir"/keelhub.tmp.*; do
    other=$(suffix_of "$file") || continue
    if [ ${#other} -gt ${#own} ] || { [ ${#other} -eq ${#own} ] && [[ $other > $own ]]; }; then
      say "$file is newer than $staged; keelhub is left alone"
      rm -f "$staged" || say "cannot remove $staged"
      return 1
    fi
  done
}

# Staged keelhubs older than the one just installed: their jobs, still
# waiting, then find nothing to install.
remove_older_staged() {
  local own other file
  own=$(suffix_of "$staged") || return 0
  for file in "$bin_dir"/keelhub.tmp.*; do
    other=$(suffix_of "$file") || continue
    if [ ${#other} -lt ${#own} ] || { [ ${#other} -eq ${#own} ] && [[ $other < $own ]]; }; then
      rm -f "$file" || say "cannot remove $file"
    fi
  done
}

# Gives the old build its second name: a hard link (no copy, and never a
# moment without a keelhub binary), or where the file system has none, a
# copy flushed to stable storage.
keep_old_build() {
  [ -e "$installed" ] || [ -L "$installed" ] || return 0
  ln -fP "$installed" "$kept" 2>/dev/null && return 0
  rm -f "$kept"
  if cp -fP --preserve=mode,timestamps "$installed" "$kept" && sync "$kept" && sync "$bin_dir"; then
    return 0
  fi
  rm -f "$kept"
  say "cannot keep the old build as $kept (neither a hard link nor a copy); keelhub keeps its old build"
  return 1
}

# keelhub's trial record, as systemd's boot assessment counts a boot: a trial
# is good only once it has been marked so, here by removing its record. At
# boot, lumbra-edge-updater-trial.service reads every record left in
# TRIAL_DIR and puts its kept build back. One record per bin dir, named after
# the installed path. Its fields (a format tag, INSTALLED, KEPT, BIN_DIR)
# each end with a NUL, the one byte no path holds; the recovery takes only a
# record with exactly those four. The record is written under a temporary
# name, flushed, renamed and its folder flushed, so that a cut leaves it
# whole or absent.
trial_record() {
  local digest
  digest=$(printf '%s' "$installed" | sha256sum) || return 1
  echo "$trial_dir/keelhub-trial.${digest%% *}"
}

# Records that the new build is on trial; called just before the rename.
begin_trial() {
  local record
  if record=$(trial_record) && mkdir -p "$trial_dir" &&
    printf '%s\0' "lumbra-edge-updater keelhub trial 1" "$installed" "$kept" "$bin_dir" >"$record.tmp" &&
    sync "$record.tmp" && mv -fT "$record.tmp" "$record" && sync "$trial_dir"; then
    return 0
  fi
  say "cannot record keelhub's trial in $trial_dir; keelhub keeps its old build"
  [ -z "$record" ] || rm -f "$record.tmp"
  return 1
}

# Marks the trial ended, durably: once the new build has stayed up, or once
# the old build is back and flushed. A record that cannot be removed makes
# the next boot put back the kept build while it is still there.
end_trial() {
  local record
  [ -d "$trial_dir" ] || return 0
  if record=$(trial_record) && rm -f "$record" "$record.tmp" && sync "$trial_dir"; then
    return 0
  fi
  say "cannot clear keelhub's trial record in $trial_dir"
  return 1
}

# Stops keelhub and waits for it, within `unit_wait`.
stop_keelhub() {
  sysctl stop --no-block "$unit" || return 1
  wait_for_state inactive failed
}

# Puts the staged build in place with one rename and flushes the bin dir, so
# that the rename lasts, as the tool does for the other binaries.
install_new_build() {
  mv -fT "$staged" "$installed" && sync "$bin_dir"
}

# How long the new build must stay up: the settling time, and longer than
# the unit's restart delay and watchdog, so that a build they would catch is
# caught; at most `longest_settling`. Asked once keelhub runs: a stopped unit
# reports its watchdog as "infinity".
settling_seconds() {
  local needed=$settling watchdog restart
  watchdog=$(span_seconds "$(property WatchdogUSec)")
  restart=$(span_seconds "$(property RestartUSec)")
  ((watchdog + 2 <= needed)) || needed=$((watchdog + 2))
  ((restart + 2 <= needed)) || needed=$((restart + 2))
  ((needed <= longest_settling)) || needed=$longest_settling
  echo "$needed"
}

# Starts keelhub on the new build; true when it became active and then
# stayed active on that same invocation for the settling time.
new_build_stays_up() {
  local seconds invocation again deadline look
  sysctl reset-failed "$unit" 2>/dev/null
  sysctl start --no-block "$unit" || return 1
  wait_for_state active || return 1
  invocation=$(property InvocationID)
  seconds=$(settling_seconds)
  [ "$(property ActiveState)" = active ] || return 1
  again=$(property InvocationID)
  if [ -z "$invocation" ] || [ "$again" != "$invocation" ]; then
    say "the new build restarted while it started"
    return 1
  fi
  # One look a second, until the settling time has passed by the clock and
  # by the count of looks.
  deadline=$((SECONDS + seconds))
  for ((look = 0; look < seconds && SECONDS < deadline; look++)); do
    sleep 1
    if [ "$(property ActiveState)" != active ] || [ "$(property InvocationID)" != "$invocation" ]; then
      say "the new build did not stay up for ${seconds} s"
      return 1
    fi
  done
}

# Runs on every way out once keelhub may be stopped, until the new build has
# stayed up. It does every step whatever fails before, reports each
# failure, and always starts keelhub again.
roll_back() {
  local status=$?
  trap - EXIT
  [ $status -ne 0 ] || status=1
  say "putting the old build back"
  local restored=1
  if [ -e "$kept" ] && ! [ "$kept" -ef "$installed" ]; then
    mv -fT "$kept" "$installed" || { restored=0; say "cannot put $kept back as $installed"; }
  fi
  rm -f "$kept" || say "cannot remove $kept"
  sync "$bin_dir" || { restored=0; say "cannot flush $bin_dir"; }
  # Until the old build is back on stable storage, the next boot puts it back.
  [ $restored -eq 0 ] || end_trial
  # systemd may have given up on the new build (its start limit), or still
  # run it: only a reset and a restart bring the old build up.
  sysctl reset-failed "$unit" || say "systemctl reset-failed $unit failed"
  sysctl restart --no-block "$unit" || say "systemctl restart $unit failed"
  wait_for_state active || say "$unit is not active on its old build"
  exit "$status"
}

main() {
  # keelhub reads the run's last line and reaps it first.
  sleep 2
  take_lock || exit 1
  staged_is_newest || exit 0
  keep_old_build || exit 1

  trap roll_back EXIT
  trap 'exit 1' TERM INT HUP
  stop_keelhub || exit 1
  begin_trial || exit 1
  install_new_build || exit 1
  new_build_stays_up || exit 1
  trap - EXIT
  end_trial

  rm -f "$kept" || say "cannot remove $kept"
  remove_older_staged
  sync "$bin_dir" || say "cannot flush $bin_dir"
  say "keelhub runs its new build"
}

main
