#!/usr/bin/env bash
# scripts/ci/run-gtest.sh against a real GoogleTest program with planted tests:
# a test that skips or is disabled fails the run, and so does a filter that
# selects nothing or a test that fails; a run in which every selected test
# passed does not.
#
#   ci/run_gtest_check_test.sh <path to run-gtest.sh> <planted test program>
set -euo pipefail

check=$1
program=$2

failures=0
# expect <passes|fails> <what the output must name, or ""> <filter>
expect() {
  local outcome=$1 named=$2 filter=$3
  local output status=0
  output=$(bash "$check" "$program" --gtest_filter="$filter" 2>&1) || status=$?
  if { [ "$outcome" = passes ] && [ "$status" -ne 0 ]; } || { [ "$outcome" = fails ] && [ "$status" -eq 0 ]; }; then
    echo "FAIL: run-gtest.sh with --gtest_filter=$filter should have $outcome, but its status was $status:" >&2
    echo "$output" >&2
    failures=$((failures + 1))
  elif [ -n "$named" ] && ! grep -qF -- "$named" <<<"$output"; then
    echo "FAIL: run-gtest.sh with --gtest_filter=$filter does not name \"$named\":" >&2
    echo "$output" >&2
    failures=$((failures + 1))
  fi
}

expect fails 'Planted.Skips (Skipped)' 'Planted.Skips'
expect fails 'Planted.DISABLED_IsDisabled (Disabled)' 'Planted.Passes:Planted.DISABLED_IsDisabled'
expect fails 'Planted.Skips (Skipped)' '*-Planted.Fails'
expect fails '(no test was selected)' 'Nothing.*'
expect fails '' 'Planted.Fails'
expect passes '' 'Planted.Passes'
[ "$failures" -eq 0 ] && echo "run-gtest.sh fails on every test that did not run, and only then"
exit "$((failures > 0))"
