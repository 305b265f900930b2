#!/usr/bin/env bash
# The long power-cut sweep: the power_cut test (tools/lumbra-edge-updater/
# tests/power_cut/) with larger binaries, more single losses and a larger
# sample of the writes since the last flush, every write torn at each of its
# 512-byte sectors up to 64 of them (and at 64 spread over a longer one), and
# one more scenario: no flushes on ext4's defaults. Each scenario's report, write log and base image are kept, so
# that any broken state can be rebuilt and looked at.
#
#   bash scripts/ci/power-cut-sweep.sh [BUILD_DIR] [REPORT_DIR]
#
# BUILD_DIR (default build) must hold a build with its tests; REPORT_DIR
# defaults to BUILD_DIR/power-cut-sweep. These override the sweep's settings
# (see power_cut_test.cpp): LUMBRA_POWER_CUT_SCALE (4),
# LUMBRA_POWER_CUT_EVERY_SUBSET_UP_TO (8),
# LUMBRA_POWER_CUT_SINGLE_LOSSES_UP_TO (1000),
# LUMBRA_POWER_CUT_SAMPLED_SUBSETS (1024), LUMBRA_POWER_CUT_TORN_LENGTHS (64).
# Needs root, loop devices and what scripts/setup/install-vm-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
reports=$(realpath -m "${2:-$build/power-cut-sweep}")
program=$build/tools/lumbra-edge-updater/tests/power_cut/lumbra_power_cut_tests
if [ ! -x "$program" ]; then
  echo "power-cut-sweep.sh: no $program (cmake --build $build first)" >&2
  exit 1
fi
mkdir -p "$reports"
export LUMBRA_POWER_CUT_SCALE=${LUMBRA_POWER_CUT_SCALE:-4}
export LUMBRA_POWER_CUT_EVERY_SUBSET_UP_TO=${LUMBRA_POWER_CUT_EVERY_SUBSET_UP_TO:-8}
export LUMBRA_POWER_CUT_SINGLE_LOSSES_UP_TO=${LUMBRA_POWER_CUT_SINGLE_LOSSES_UP_TO:-1000}
export LUMBRA_POWER_CUT_SAMPLED_SUBSETS=${LUMBRA_POWER_CUT_SAMPLED_SUBSETS:-1024}
export LUMBRA_POWER_CUT_TORN_LENGTHS=${LUMBRA_POWER_CUT_TORN_LENGTHS:-64}
export LUMBRA_POWER_CUT_REPORT_DIR=$reports
status=0
"$program" --gtest_also_run_disabled_tests 2>&1 | tee "$reports/output.txt" || status=$?
echo "power-cut-sweep.sh: reports in $reports" >&2
exit "$status"
