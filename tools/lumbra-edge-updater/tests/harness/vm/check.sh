#!/usr/bin/env bash
# Says why a test VM of an architecture cannot boot on this machine (and
# exits 1), or says nothing (and exits 0) when it can.
#
#   check.sh ARCH        ARCH: amd64 or arm64
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ $# -eq 1 ] || {
  echo "usage: $0 ARCH" >&2
  exit 2
}
vm_check_arch "$1" || exit 2
reason=$(vm_unmet_needs "$1")
if [ -n "$reason" ]; then
  echo "$reason"
  exit 1
fi
