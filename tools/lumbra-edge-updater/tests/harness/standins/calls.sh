# What every stand-in (systemctl, busctl, systemd-run, sleep) does with the
# call it gets, sourced by each of them from the folder they are run from.
# POSIX sh: the stand-ins run under busybox sh in the VM guests and under
# dash or bash on the host.
#
# The call log, $LUMBRA_STANDIN_LOG (no log when unset or empty), is the one
# record of the calls wherever the stand-ins run: each call is appended as
# NUL-terminated fields, the argument count, the name the stand-in was
# called by, then each argument. The files beside it belong to the
# stand-ins too: LOG.unit (keelhub's unit, systemctl) and LOG.jobs (the
# queued jobs, systemd-run).
#
# When LUMBRA_STANDIN_FAIL_ON is the name followed by none, one or two of the
# arguments ("systemctl", "systemctl stop", "systemctl stop x.service"), the
# call writes $LUMBRA_STANDIN_STDERR to standard error and then exits with
# $LUMBRA_STANDIN_EXIT or kills itself with $LUMBRA_STANDIN_SIGNAL.
# When LUMBRA_STANDIN_HOLD_ON matches the same way, the call first writes its
# process id to $LUMBRA_STANDIN_HOLD_DIR/held and waits (at most 30 s) until
# $LUMBRA_STANDIN_HOLD_DIR/release exists: the caller is then caught inside
# that call (only from the call after the first $LUMBRA_STANDIN_HOLD_AFTER
# matching ones, when that is set).
# When LUMBRA_STANDIN_HOOK names a program, it runs with the name and the
# arguments of every call that gets that far, before the stand-in acts on
# it; when it fails, the call fails with its status.

standin_name=${0##*/}
standin_log=${LUMBRA_STANDIN_LOG:-}

# Appends the call to the call log.
standin_record() {
  [ -z "$standin_log" ] || printf '%s\0' "$#" "$standin_name" "$@" >>"$standin_log"
}

# Whether $1 names this call: the name, then none, one or two of its
# arguments.
standin_matches() {
  [ -n "$1" ] && { [ "$1" = "$standin_name" ] || [ "$1" = "$standin_name ${2:-}" ] ||
    [ "$1" = "$standin_name ${2:-} ${3:-}" ]; }
}

standin_hold() {
  hold_dir=${LUMBRA_STANDIN_HOLD_DIR:?}
  # The first $LUMBRA_STANDIN_HOLD_AFTER matching calls pass.
  passed=0
  [ ! -f "$hold_dir/count" ] || passed=$(wc -l <"$hold_dir/count")
  echo >>"$hold_dir/count"
  [ "$passed" -ge "${LUMBRA_STANDIN_HOLD_AFTER:-0}" ] || return 0
  echo $$ >"$hold_dir/held.tmp" && mv "$hold_dir/held.tmp" "$hold_dir/held"
  waited=0
  # Not through PATH, where a sleep stand-in may come first.
  while [ ! -e "$hold_dir/release" ] && [ "$waited" -lt 1500 ]; do
    /bin/sleep 0.02
    waited=$((waited + 1))
  done
}

# Holds or fails the call as the environment asks, then runs the hook; returns
# only when the call is to go on.
standin_hold_fail_or_go_on() {
  if standin_matches "${LUMBRA_STANDIN_HOLD_ON:-}" "${1:-}" "${2:-}"; then standin_hold; fi
  if standin_matches "${LUMBRA_STANDIN_FAIL_ON:-}" "${1:-}" "${2:-}"; then
    printf '%s' "${LUMBRA_STANDIN_STDERR:-}" >&2
    [ -z "${LUMBRA_STANDIN_SIGNAL:-}" ] || kill -s "$LUMBRA_STANDIN_SIGNAL" $$
    exit "${LUMBRA_STANDIN_EXIT:-1}"
  fi
  if [ -n "${LUMBRA_STANDIN_HOOK:-}" ]; then
    "$LUMBRA_STANDIN_HOOK" "$standin_name" "$@" || exit
  fi
}

# The real tools talk on standard output too; none of it may reach the
# caller's own output.
standin_say() { echo "$standin_name: would run with $# argument(s)"; }
