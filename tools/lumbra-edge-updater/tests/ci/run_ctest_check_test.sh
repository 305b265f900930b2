#!/usr/bin/env bash
# scripts/ci/run-ctest.sh against a small real test project: a test that skips
# (as GoogleTest's skip shows through gtest_discover_tests) or is disabled
# fails the run, one left out with -E does not, and neither does a run in
# which every selected test passed; a run that selects nothing, or has a
# failure, fails.
#
#   ci/run_ctest_check_test.sh <path to run-ctest.sh>
set -euo pipefail

check=$1
project=$(mktemp -d)
trap 'rm -rf "$project"' EXIT
cat >"$project/CTestTestfile.cmake" <<'EOF'
add_test(passes "/bin/sh" "-c" "echo '[  PASSED  ] 1 test.'")
add_test(skips "/bin/sh" "-c" "echo '[  SKIPPED ] planted: no such tool here'")
set_tests_properties(skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(disabled "/bin/true")
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
add_test(fails "/bin/false")
EOF

failures=0
# expect <passes|fails> <what the output must name, or ""> <ctest arguments...>
expect() {
  local outcome=$1 named=$2
  shift 2
  local output status=0
  output=$(bash "$check" --test-dir "$project" "$@" 2>&1) || status=$?
  if { [ "$outcome" = passes ] && [ "$status" -ne 0 ]; } || { [ "$outcome" = fails ] && [ "$status" -eq 0 ]; }; then
    echo "FAIL: run-ctest.sh $* should have $outcome, but its status was $status:" >&2
    echo "$output" >&2
    failures=$((failures + 1))
  elif [ -n "$named" ] && ! grep -q -- "$named" <<<"$output"; then
    echo "FAIL: run-ctest.sh $* does not name \"$named\":" >&2
    echo "$output" >&2
    failures=$((failures + 1))
  fi
}

expect fails '- skips (Skipped)' -R '^skips$'
expect fails '- disabled (Disabled)' -R '^(passes|disabled)$'
expect fails '- skips (Skipped)' -E '^fails$'
expect passes '' -E '^(skips|disabled|fails)$'
expect passes '' -R '^passes$'
expect fails 'No tests were found' -R '^nothing$'
expect fails '- fails (Failed)' -R '^fails$'
[ "$failures" -eq 0 ] && echo "run-ctest.sh fails on every test that did not run, and only then"
exit "$((failures > 0))"
