#!/bin/bash
# keelhub's self-update job. The tool cannot replace keelhub in-process:
# keelhub started it and reads its progress. So it queues this script as a
# transient systemd service, and the script replaces keelhub once the run has
# ended. keelhub is the only way a fix can reach the device, so this script
# must never leave it lost or stopped.
#
# The tool builds this file in and hands it over as
#   systemd-run --no-block --remain-after-exit --description="keelhub self-update" \
#     /bin/bash -c SCRIPT keelhub-self-update STAGED INSTALLED KEPT BIN_DIR \
#       SETTLING LOCK_WAIT UNIT_WAIT LONGEST_SETTLING CALL_LIMIT TRIAL_DIR
# with every "$" written "$$", since systemd expands "$NAME" in a transient
# unit's command line. Nothing of it is written to the device's disk.
#
#   STAGED            the new build, mode 0755, flushed: BIN_DIR/keelhub.tmp.SUFFIX
#   INSTALLED         BIN_DIR/keelhub
#   KEPT              the old build's second name while the new one is tried
#   BIN_DIR           the folder, locked as a run locks it
#   SETTLING          seconds the new build must stay up
#   LOCK_WAIT         seconds to wait for a run that holds BIN_DIR
#   UNIT_WAIT         seconds to wait for keelhub to come up after a restart
#   LONGEST_SETTLING  seconds the settling may grow to for a long watchdog
#   CALL_LIMIT        seconds each call to systemctl or busctl may take
#   TRIAL_DIR         the package's folder of trial records (a build setting)
# The tool defines every bound; see self_update.hpp for the sum.
#
# Contract, each point true from the job's start to its end:
# - Bounded by the boot-time clock (/proc/uptime), which neither a step of
#   the wall clock nor NTP moves: it ends within LOCK_WAIT + 2 * UNIT_WAIT +
#   LONGEST_SETTLING and a fixed number of bounded calls (only a flush of a
#   failing disk can hold it longer).
# - keelhub's unit is touched only if systemd can start it again: loaded,
#   not masked, its unit file present, manual start and stop allowed.
#   Otherwise the job leaves keelhub alone and fails.
# - The bin dir always holds a runnable keelhub: the new build is renamed
#   over the old one, which keeps a second name (a hard link, or else a
#   flushed copy), and keelhub is restarted only then. No stop leaves a
#   window in which an activation could start the old build unnoticed, and
#   units bound to keelhub are restarted with it.
# - "Stayed up": a new invocation, active or reloading, whose main process
#   runs the installed file, the same for SETTLING seconds, and longer than
#   the unit's restart delay and watchdog, up to LONGEST_SETTLING.
# - The kept name goes only once the old build is installed again, or once
#   the new build has stayed up. Once the put-back has begun, signals are
#   ignored until it ends.
# - Under the lock it installs its staged file if it is there; a run removes
#   older staged keelhubs under its own lock, so an older job finds nothing.
# - A trial that a reboot cuts short is undone at the next boot: from just
#   before the rename until the new build has stayed up (or the old one is
#   back and flushed), a flushed record in TRIAL_DIR names the paths, and
#   lumbra-edge-updater-trial.service, before keelhub starts, puts the kept
#   build back if it finds one.
# - It reads systemd's raw values over its bus (busctl get-property), as
#   systemd 239 and later answer them; no time span is read from text.
#
# Exit status, the job unit's result:
#   0  the new build is installed and stayed up, or there was nothing to do;
#   1  keelhub's old build is installed: left alone, or put back;
#   2  the new build is still installed, though it did not stay up (its
#      put-back failed; the old build keeps its second name KEPT).
#
# Its steps are named functions, and it ends with its one call of main: the
# power-cut test's controls are this very script with some steps (the trial
# record, a flush) defined again, as doing nothing, just before that call
# (power_cut_test.cpp). A step they name keeps its name.
set -uo pipefail

readonly unit=keelhub
readonly staged=$1 installed=$2 kept=$3 bin_dir=$4
readonly settling=$5 lock_wait=$6 unit_wait=$7 longest_settling=$8 call_limit=$9 trial_dir=${10}
# keelhub.service on systemd's bus, its name escaped as object paths are.
readonly unit_object=/org/freedesktop/systemd1/unit/keelhub_2eservice
readonly old_build_installed=1 new_build_installed=2

# Set once the new build has been renamed into place.
renamed=no
# keelhub's invocation before the restart: the new build runs on another.
invocation_before=

say() { echo "keelhub self-update: $*" >&2; }

# systemctl's own words go to the journal, never into a caller's answer.
sysctl() { timeout --kill-after=5 "$call_limit" systemctl "$@" >&2; }

# Milliseconds on the boot-time clock. Every wait below counts on it.
uptime_ms() {
  local up
  read -r up _ </proc/uptime || return 1
  echo $((${up%.*} * 1000 + 10#${up#*.} * 10))
}

# The boot-time clock `seconds` from now.
deadline_in() {
  local now
  now=$(uptime_ms) || now=0
  echo $((now + $1 * 1000))
}

# True once `deadline` has passed, and when the clock cannot be read.
past() {
  local now
  now=$(uptime_ms) || return 0
  ((now >= $1))
}

# One property of keelhub's unit as systemd holds it, without busctl's type
# word and a string's quotes: "active", "10500000", "true".
property() {
  local interface=$1 name=$2 reply
  reply=$(timeout --kill-after=5 "$call_limit" busctl get-property org.freedesktop.systemd1 "$unit_object" \
    "org.freedesktop.systemd1.$interface" "$name") || return 1
  reply=${reply#* }
  reply=${reply#\"}
  echo "${reply%\"}"
}

# True when keelhub's unit can be stopped and started again by a restart
# and will start at the next boot too; otherwise says why.
can_restart_keelhub() {
  local load file_state fragment can_start can_stop
  if ! { load=$(property Unit LoadState) && file_state=$(property Unit UnitFileState) &&
    fragment=$(property Unit FragmentPath) && can_start=$(property Unit CanStart) &&
    can_stop=$(property Unit CanStop); }; then
    say "systemd does not say whether $unit can be restarted; keelhub is left alone on its old build"
    return 1
  fi
  local why=
  if [ "$load" != loaded ]; then
    why="its unit is $load"
  elif [[ $file_state == masked* ]]; then
    why="its unit is $file_state"
  elif [ -z "$fragment" ] || ! [ -e "$fragment" ]; then
    why="its unit file ${fragment:-(none)} is gone"
  elif [ "$can_start" != true ] || [ "$can_stop" != true ]; then
    why="its unit refuses a manual start or stop"
  fi
  [ -z "$why" ] && return 0
  say "$unit cannot be restarted ($why); keelhub is left alone on its old build"
  return 1
}

# True when the bin dir is held by another process: some flock on an inode
# that is the bin dir's. Unreadable answers count as held.
bin_dir_held() {
  local inode
  inode=$(stat -c %i "$bin_dir") || return 0
  [ -r /proc/locks ] || return 0
  grep -q "FLOCK.*:$inode " /proc/locks
}

# Takes the bin dir's lock as a run takes it, waiting at most `lock_wait`
# seconds for a run in progress. A bin dir that cannot be locked at all is
# updated without the lock, as a run would do; a lock that exists never is.
# Only `flock -n` is used, which busybox's flock has too.
take_lock() {
  exec 9<"$bin_dir" || {
    say "cannot open $bin_dir to lock it; keelhub keeps its old build"
    return 1
  }
  flock -n 9 && return 0
  bin_dir_held || return 0
  local deadline
  deadline=$(deadline_in "$lock_wait")
  until flock -n 9; do
    if past "$deadline"; then
      say "the bin dir stayed busy for ${lock_wait} s; keelhub keeps its old build"
      return 1
    fi
    sleep 1
  done
  # The run that held it has just ended: keelhub reads its last line and
  # reaps it before being restarted.
  sleep 2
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

# Flushes the bin dir once the new build has been renamed into place.
flush_after_rename() { sync "$bin_dir" || say "cannot flush $bin_dir"; }

# Puts the staged build in place with one rename and flushes the bin dir, so
# that the rename lasts, as the tool does for the other binaries.
install_new_build() {
  mv -fT "$staged" "$installed" || return 1
  renamed=yes
  flush_after_rename
}

# True when keelhub's state counts as up: a reload keeps its process.
up_state() { [ "$1" = active ] || [ "$1" = reloading ]; }

# True when keelhub's main process runs the installed file.
main_runs_installed() {
  local pid
  pid=$(property Service MainPID) || return 1
  [ -n "$pid" ] && [ "$pid" != 0 ] && [ "/proc/$pid/exe" -ef "$installed" ]
}

# Restarts keelhub and waits, within `unit_wait`, for a new invocation that
# is up on the installed file; prints that invocation.
restart_keelhub() {
  local state invocation deadline
  sysctl reset-failed "$unit" 2>/dev/null
  sysctl restart --no-block "$unit" || return 1
  deadline=$(deadline_in "$unit_wait")
  while :; do
    state=$(property Unit ActiveState)
    invocation=$(property Unit InvocationID)
    if up_state "$state" && [ -n "$invocation" ] && [ "$invocation" != "$invocation_before" ] &&
      main_runs_installed; then
      echo "$invocation"
      return 0
    fi
    if [ "$state" = failed ] || past "$deadline"; then
      say "$unit is ${state:-unknown}, not up on $installed"
      return 1
    fi
    sleep 0.2
  done
}

# One of keelhub's time settings in whole seconds, rounded up; none for
# infinity (systemd's largest number), which is no watchdog or delay.
usec_setting() {
  local usec
  usec=$(property Service "$1") || return 1
  [[ $usec =~ ^[0-9]+$ ]] || return 1
  ((${#usec} < 19)) || return 0
  echo $(((usec + 999999) / 1000000))
}

# How long the new build must stay up: the settling time, and longer than
# the unit's restart delay and watchdog, so that a build they would catch is
# caught; at most `longest_settling`.
settling_seconds() {
  local needed=$settling setting seconds
  for setting in WatchdogUSec RestartUSec; do
    seconds=$(usec_setting "$setting") || {
      say "systemd does not say keelhub's $setting"
      return 1
    }
    [ -z "$seconds" ] || ((seconds + 2 <= needed)) || needed=$((seconds + 2))
  done
  ((needed <= longest_settling)) || needed=$longest_settling
  echo "$needed"
}

# True when keelhub stays up on `invocation` and the installed file for the
# settling time. Each look is taken after the moment it stands for, so the
# last one is past the settling time.
stays_up() {
  local invocation=$1 seconds deadline now
  seconds=$(settling_seconds) || return 1
  deadline=$(deadline_in "$seconds")
  while :; do
    sleep 1
    now=$(uptime_ms) || now=$deadline
    if ! up_state "$(property Unit ActiveState)" || [ "$(property Unit InvocationID)" != "$invocation" ] ||
      ! main_runs_installed; then
      say "the new build did not stay up for ${seconds} s"
      return 1
    fi
    ((now < deadline)) || return 0
  done
}

# Installs the old build again from its second name. The kept name goes
# only with that rename, or where it is still the installed file itself.
put_back() {
  if ! [ -e "$kept" ]; then
    [ "$renamed" = no ]
    return
  fi
  if [ "$kept" -ef "$installed" ]; then
    rm -f "$kept" || say "cannot remove $kept"
    return 0
  fi
  mv -fT "$kept" "$installed" && return 0
  say "cannot put $kept back as $installed; the old build stays there"
  return 1
}

# Flushes the bin dir once the old build is back; false when the put-back
# may not be on stable storage.
flush_after_put_back() {
  sync "$bin_dir" && return 0
  say "cannot flush $bin_dir"
  return 1
}

# Runs on every way out once the new build may be installed, until it has
# stayed up. Signals no longer end it: a second stop request must not leave
# the new build installed. Every step runs whatever failed before it.
roll_back() {
  trap '' TERM INT HUP
  trap - EXIT
  say "putting the old build back"
  local status=$old_build_installed flushed=yes
  put_back || status=$new_build_installed
  flush_after_put_back || flushed=no
  # Until the old build is back on stable storage, the next boot puts it back.
  [ "$status" -ne "$old_build_installed" ] || [ "$flushed" = no ] || end_trial
  if [ "$renamed" = yes ]; then
    # systemd may have given up on the new build (its start limit), or still
    # run it: only a reset and a restart bring the old build up.
    restart_keelhub >/dev/null || say "$unit is not up on its old build"
  fi
  exit "$status"
}

main() {
  # keelhub reads the run's last line and reaps it first.
  sleep 2
  take_lock || exit "$old_build_installed"
  [ -f "$staged" ] || {
    say "$staged is gone; keelhub is left alone"
    exit 0
  }
  can_restart_keelhub || {
    rm -f "$staged" || say "cannot remove $staged"
    exit "$old_build_installed"
  }
  invocation_before=$(property Unit InvocationID)
  keep_old_build || exit "$old_build_installed"

  trap roll_back EXIT
  trap 'exit 1' TERM INT HUP
  begin_trial || exit 1
  install_new_build || exit 1
  local invocation
  invocation=$(restart_keelhub) || exit 1
  stays_up "$invocation" || exit 1
  trap - EXIT
  end_trial

  rm -f "$kept" || say "cannot remove $kept"
  sync "$bin_dir" || say "cannot flush $bin_dir"
  say "keelhub runs its new build"
}

main
