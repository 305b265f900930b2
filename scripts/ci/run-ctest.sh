#!/usr/bin/env bash
# Runs ctest with the arguments given and fails unless every test it selected
# ran. ctest itself passes a run in which tests were skipped (a GTEST_SKIP, or
# the real-systemd suite finding no container) or disabled, and one that
# selected no test at all; CI must not. Tests left out on purpose (-E, -LE,
# -R) are not selected, so they do not count.
#
#   bash scripts/ci/run-ctest.sh --test-dir build --output-on-failure -j 2 -LE real_systemd
set -euo pipefail

log=$(mktemp)
trap 'rm -f "$log"' EXIT

status=0
ctest --no-tests=error "$@" | tee "$log" || status=$?

# After its summary ctest lists the selected tests that did not run, each as
# "<tab> N - name (Skipped)" or "(Disabled)", under this heading; the ones
# that could not start are among its failures already.
heading='The following tests did not run:'
if grep -qx "$heading" "$log"; then
  {
    echo
    echo "run-ctest.sh: every selected test must run, but these did not:"
    sed -n "/^$heading\$/,/^\$/{/^\t/p}" "$log"
  } >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
