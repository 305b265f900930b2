#!/usr/bin/env bash
# Runs a GoogleTest program with the arguments given and fails unless every
# test it selected ran: a test that skipped (GTEST_SKIP, or LUMBRA_REQUIRE
# outside CI) or is disabled passes the program itself, and so does a filter
# that selects nothing; CI must not. Tests left out by --gtest_filter are not
# selected, so they do not count. The same rule as scripts/ci/run-ctest.sh, for
# the test programs that CI runs without ctest.
#
#   bash scripts/ci/run-gtest.sh build-tsan/.../lumbra_thread_tests --gtest_filter='WriterStress.*'
set -euo pipefail

program=$1
shift
report=$(mktemp)
trap 'rm -f "$report"' EXIT

status=0
"$program" "$@" --gtest_output="json:$report" || status=$?

# With --gtest_repeat the report holds the last round; a test that skips does
# so in every round.
not_run=$(python3 - "$report" <<'PY'
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print("\t(the program wrote no test report)")
    sys.exit()
listed = 0
for suite in report.get("testsuites", []):
    for test in suite.get("testsuite", []):
        listed += 1
        name = f"{suite['name']}.{test['name']}"
        if test.get("status") != "RUN":
            print(f"\t{name} (Disabled)")
        elif test.get("result") == "SKIPPED":
            print(f"\t{name} (Skipped)")
if listed == 0:
    print("\t(no test was selected)")
PY
)
if [ -n "$not_run" ]; then
  {
    echo
    echo "run-gtest.sh: every selected test of $(basename "$program") must run, but these did not:"
    echo "$not_run"
  } >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
