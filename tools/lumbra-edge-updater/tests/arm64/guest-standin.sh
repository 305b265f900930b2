#!/bin/sh
# Stands in for systemctl and systemd-run in the arm64 test VM, under busybox
# sh: aarch64_guest.sh links it into a folder under each name and puts that
# folder first on PATH.
#
# Each call is appended to $LUMBRA_GUEST_CALLS as one line: the name it was
# called by, then its arguments, separated by spaces (none of the tool's
# arguments holds a line feed). Every call succeeds.
name=${0##*/}
echo "$name $*" >>"$LUMBRA_GUEST_CALLS"
# The real tools talk on standard output too; none of it may reach the
# tool's own output.
echo "$name: would run with $# argument(s)"
exit 0
