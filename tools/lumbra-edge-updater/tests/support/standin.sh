#!/bin/bash
# Stands in for systemctl, systemd-run or sleep in tests; a test links it into
# a folder under the name of the tool it replaces and puts that folder first
# on PATH.
#
# Each call is appended to $LUMBRA_STANDIN_LOG as NUL-terminated fields: the
# argument count, the name it was called by, then each argument.
# When LUMBRA_STANDIN_FAIL_ON is the name followed by none, one or two of the
# arguments ("systemctl", "systemctl stop", "systemctl stop x.service"), the
# call writes $LUMBRA_STANDIN_STDERR to standard error
# and then exits with $LUMBRA_STANDIN_EXIT or kills itself with
# $LUMBRA_STANDIN_SIGNAL. Otherwise it succeeds.
# When LUMBRA_STANDIN_HOLD_ON matches the same way, the call first writes its
# process id to $LUMBRA_STANDIN_HOLD_DIR/held and waits (at most 30 s) until
# $LUMBRA_STANDIN_HOLD_DIR/release exists: the caller is then caught inside
# that call.
# As systemctl it also keeps, beside the log, the state of one healthy unit
# for keelhub's job: "stop" makes it inactive, "start" and "restart" active
# on a new invocation, and "show -p NAME --value" answers from that state.
name=${0##*/}
if [[ -n ${LUMBRA_STANDIN_LOG:-} ]]; then
  printf '%s\0' "$#" "$name" "$@" >>"$LUMBRA_STANDIN_LOG"
fi
unit_state=${LUMBRA_STANDIN_LOG:-/dev/null}.unit
if [[ $name == systemctl && ${1:-} == show && ${2:-} == -p ]]; then
  state=active invocation=0
  [[ -f $unit_state ]] && read -r state invocation <"$unit_state"
  case $3 in
    ActiveState) echo "$state" ;;
    InvocationID) echo "invocation-$invocation" ;;
    *USec) echo 0 ;;
  esac
  exit 0
fi
# Real systemctl talks on standard output too; none of it may reach the
# updater's own output.
echo "$name: would run with $# argument(s)"

matches() { [[ -n $1 && ($1 == "$name" || $1 == "$name ${2:-}" || $1 == "$name ${2:-} ${3:-}") ]]; }

if matches "${LUMBRA_STANDIN_HOLD_ON:-}" "${1:-}" "${2:-}"; then
  hold_dir=${LUMBRA_STANDIN_HOLD_DIR:?}
  echo $$ >"$hold_dir/held.tmp" && mv "$hold_dir/held.tmp" "$hold_dir/held"
  for _ in $(seq 1500); do
    [[ -e $hold_dir/release ]] && break
    sleep 0.02
  done
fi
if matches "${LUMBRA_STANDIN_FAIL_ON:-}" "${1:-}" "${2:-}"; then
  printf '%s' "${LUMBRA_STANDIN_STDERR:-}" >&2
  if [[ -n ${LUMBRA_STANDIN_SIGNAL:-} ]]; then
    kill -s "$LUMBRA_STANDIN_SIGNAL" $$
  fi
  exit "${LUMBRA_STANDIN_EXIT:-1}"
fi
if [[ $name == systemctl && -n ${LUMBRA_STANDIN_LOG:-} ]]; then
  state=active invocation=0
  [[ -f $unit_state ]] && read -r state invocation <"$unit_state"
  case ${1:-} in
    stop) echo "inactive $invocation" >"$unit_state" ;;
    start | restart) echo "active $((invocation + 1))" >"$unit_state" ;;
  esac
fi
exit 0
