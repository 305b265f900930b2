#!/bin/bash
# Stands in for systemctl or systemd-run in the fault-injection tests, linked
# under the tool's name into a folder that comes first on PATH.
#
# Each call appends one line to $FAULT_STANDIN_DIR/calls: its name and
# arguments. When $FAULT_STANDIN_HOLD_ON is the name, or the name and first
# argument ("systemctl stop"), the call writes its process id to
# $FAULT_STANDIN_DIR/held and waits (at most 30 s) until
# $FAULT_STANDIN_DIR/release exists: the updater is then caught inside that
# step. When $FAULT_STANDIN_SIGNAL_ON matches the same way, the call writes
# "stand-in dying" to standard error and kills itself with
# $FAULT_STANDIN_SIGNAL.
name=${0##*/}
dir=${FAULT_STANDIN_DIR:?}
echo "$name $*" >>"$dir/calls"
matches() { [[ -n $1 && ($1 == "$name" || $1 == "$name ${2:-}") ]]; }

if matches "${FAULT_STANDIN_HOLD_ON:-}" "${1:-}"; then
  echo $$ >"$dir/held.tmp" && mv "$dir/held.tmp" "$dir/held"
  for _ in $(seq 1500); do
    [[ -e $dir/release ]] && break
    sleep 0.02
  done
fi
if matches "${FAULT_STANDIN_SIGNAL_ON:-}" "${1:-}"; then
  echo "stand-in dying" >&2
  kill -s "${FAULT_STANDIN_SIGNAL:?}" $$
fi
exit 0
