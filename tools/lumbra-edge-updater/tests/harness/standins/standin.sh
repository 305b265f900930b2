#!/bin/bash
# Stands in for systemctl, busctl, systemd-run or sleep in tests; a test links it into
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
# that call (only from the call after the first $LUMBRA_STANDIN_HOLD_AFTER
# matching ones, when that is set).
# As systemctl it also keeps, beside the log, the state of one healthy unit
# for keelhub's job: "stop" makes it inactive, "start" and "restart" active
# on a new invocation whose main process runs $LUMBRA_STANDIN_EXEC_START
# (for 30 s at most), and "show -p NAME --value" answers from that state.
# As busctl, "get-property SERVICE OBJECT INTERFACE NAME" answers from it in
# busctl's form; the unit is loaded and may be started and stopped, unless
# $LUMBRA_STANDIN_LOAD_STATE says otherwise.
# As sleep it waits a moment, whatever it is asked, so that a caller that
# polls a clock does not spin.
name=${0##*/}
if [[ -n ${LUMBRA_STANDIN_LOG:-} ]]; then
  printf '%s\0' "$#" "$name" "$@" >>"$LUMBRA_STANDIN_LOG"
fi
unit_state=${LUMBRA_STANDIN_LOG:-/dev/null}.unit
state=active invocation=0 main_pid=0
[[ -f $unit_state ]] && read -r state invocation main_pid <"$unit_state"
if [[ $name == systemctl && ${1:-} == show && ${2:-} == -p ]]; then
  case $3 in
    ActiveState) echo "$state" ;;
    InvocationID) echo "invocation-$invocation" ;;
    *USec) echo 0 ;;
  esac
  exit 0
fi
if [[ $name == busctl && ${1:-} == get-property ]]; then
  case ${5:-} in
    ActiveState) echo "s \"$state\"" ;;
    InvocationID) echo "ay 1 $invocation" ;;
    MainPID) echo "u $main_pid" ;;
    LoadState) echo "s \"${LUMBRA_STANDIN_LOAD_STATE:-loaded}\"" ;;
    UnitFileState) echo 's "enabled"' ;;
    FragmentPath) echo "s \"$0\"" ;;
    CanStart | CanStop) echo "b true" ;;
    *USec) echo "t 0" ;;
    *) exit 1 ;;
  esac
  exit 0
fi
[[ $name == sleep ]] && /bin/sleep 0.02
# Real systemctl talks on standard output too; none of it may reach the
# updater's own output.
echo "$name: would run with $# argument(s)"

matches() { [[ -n $1 && ($1 == "$name" || $1 == "$name ${2:-}" || $1 == "$name ${2:-} ${3:-}") ]]; }

if matches "${LUMBRA_STANDIN_HOLD_ON:-}" "${1:-}" "${2:-}"; then
  hold_dir=${LUMBRA_STANDIN_HOLD_DIR:?}
  # The first $LUMBRA_STANDIN_HOLD_AFTER matching calls pass.
  passed=0
  [[ -f $hold_dir/count ]] && passed=$(wc -l <"$hold_dir/count")
  echo >>"$hold_dir/count"
  if ((passed >= ${LUMBRA_STANDIN_HOLD_AFTER:-0})); then
    echo $$ >"$hold_dir/held.tmp" && mv "$hold_dir/held.tmp" "$hold_dir/held"
    for _ in $(seq 1500); do
      [[ -e $hold_dir/release ]] && break
      sleep 0.02
    done
  fi
fi
if matches "${LUMBRA_STANDIN_FAIL_ON:-}" "${1:-}" "${2:-}"; then
  printf '%s' "${LUMBRA_STANDIN_STDERR:-}" >&2
  if [[ -n ${LUMBRA_STANDIN_SIGNAL:-} ]]; then
    kill -s "$LUMBRA_STANDIN_SIGNAL" $$
  fi
  exit "${LUMBRA_STANDIN_EXIT:-1}"
fi
if [[ $name == systemctl && -n ${LUMBRA_STANDIN_LOG:-} ]]; then
  case ${1:-} in
    stop | start | restart)
      [[ $main_pid == 0 ]] || kill "$main_pid" 2>/dev/null
      main_pid=0
      ;;&
    stop) echo "inactive $invocation 0" >"$unit_state" ;;
    start | restart)
      if [[ -n ${LUMBRA_STANDIN_EXEC_START:-} ]]; then
        # As systemd starts it: none of the caller's files open (the job's
        # lock on the bin dir among them).
        (
          for fd in /proc/self/fd/*; do
            fd=${fd##*/}
            ((fd <= 2)) || eval "exec $fd>&-"
          done 2>/dev/null
          exec setsid "$LUMBRA_STANDIN_EXEC_START" 30 </dev/null >/dev/null 2>&1
        ) &
        main_pid=$!
      fi
      echo "active $((invocation + 1)) $main_pid" >"$unit_state"
      ;;
  esac
fi
exit 0
