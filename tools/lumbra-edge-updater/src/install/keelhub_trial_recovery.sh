#!/bin/bash
# Undoes, at boot, a trial of a new keelhub build that never ended. keelhub's
# job records a trial in TRIAL_DIR just before it renames the new build over
# the installed one, and removes the record only once the new build has
# stayed up, or the old one is back and flushed. A record still there at
# boot means the trial was cut short (a power cut, a kernel panic, a
# watchdog, or the new build rebooting the device): its build never counted
# as good, so the kept old build goes back before keelhub starts.
#
#   keelhub-trial-recovery TRIAL_DIR
#
# run by lumbra-edge-updater-trial.service, Before=keelhub.service.
#
# A record is "keelhub-trial.DIGEST" in TRIAL_DIR: NUL-terminated fields, a
# format tag, then INSTALLED, KEPT and BIN_DIR (keelhub_job.sh writes it).
# For each record:
# - KEPT there, another file than INSTALLED: renamed over INSTALLED.
# - KEPT the same file as INSTALLED (cut before the job's rename): KEPT's
#   name removed; the old build was never replaced.
# - KEPT gone: the put-back had already happened, or the new build had
#   settled (the kept name goes only after that); INSTALLED is left as it is.
# - BIN_DIR gone (a disk not mounted, a bin dir removed): nothing is touched
#   and the record stays, so that a boot that finds the bin dir still puts
#   the old build back; the unit fails, saying so.
# - BIN_DIR locked (a run or a job holds it: the unit was started by hand
#   during a trial): nothing is touched, the record stays.
# Then the bin dir is flushed, and only then the record removed and TRIAL_DIR
# flushed. A record that is not whole, or of another format, is removed
# without touching anything: the job flushes it before renaming it into
# place, so only a damaged disk leaves one. A temporary record
# (".tmp", a cut while it was written) is removed: the job had not renamed
# anything yet.
#
# Exit status: 0 when every record was acted on (or there was none), 1 when
# one stays or could not be read; keelhub starts either way.
set -uo pipefail
shopt -s nullglob

readonly trial_dir=$1
readonly format="lumbra-edge-updater keelhub trial 1"

say() { echo "keelhub trial recovery: $*" >&2; }

# Reads a record into `fields`; false unless it is whole and of our format.
read_record() {
  local field=
  fields=()
  while IFS= read -r -d '' field; do fields+=("$field"); done <"$1" || return 1
  [ -z "$field" ] && [ ${#fields[@]} -eq 4 ] && [ "${fields[0]}" = "$format" ]
}

remove_record() {
  rm -f "$1" && sync "$trial_dir" && return 0
  say "cannot remove $1"
  return 1
}

# Puts the kept build back under the bin dir's lock; false when the record
# must stay.
put_back() { # installed kept bin_dir
  local installed=$1 kept=$2 bin_dir=$3
  # Opening it again for the next record lets this lock go.
  exec 9<"$bin_dir" || return 1
  if ! flock -n 9; then
    say "$bin_dir is locked: a run or keelhub's job is in progress; nothing done"
    return 1
  fi
  if [ -e "$kept" ] || [ -L "$kept" ]; then
    if [ "$kept" -ef "$installed" ]; then
      rm -f "$kept" || {
        say "cannot remove $kept"
        return 1
      }
      say "the trial ended before its rename; keelhub keeps $installed"
    else
      mv -fT "$kept" "$installed" || {
        say "cannot put $kept back as $installed; the record stays"
        return 1
      }
      say "keelhub's trial never ended: its old build is back as $installed"
    fi
  else
    say "no kept build ($kept); keelhub keeps $installed"
  fi
  sync "$bin_dir" || {
    say "cannot flush $bin_dir; the record stays"
    return 1
  }
}

recover() { # record
  local record=$1
  local -a fields
  if ! read_record "$record"; then
    say "$record is not a whole trial record; removed, nothing put back"
    remove_record "$record"
    return 1
  fi
  local installed=${fields[1]} kept=${fields[2]} bin_dir=${fields[3]}
  if ! [ -d "$bin_dir" ]; then
    say "the bin dir $bin_dir is gone; nothing put back, and $record stays for a boot that finds it"
    return 1
  fi
  put_back "$installed" "$kept" "$bin_dir" || return 1
  remove_record "$record"
}

main() {
  [ -d "$trial_dir" ] || exit 0
  local status=0 record
  for record in "$trial_dir"/keelhub-trial.*; do
    if [[ $record == *.tmp ]]; then
      rm -f "$record" || say "cannot remove $record"
    else
      recover "$record" || status=1
    fi
  done
  exit "$status"
}

main
