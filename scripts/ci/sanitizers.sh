#!/usr/bin/env bash
# Builds the whole project once more under AddressSanitizer (with leak
# checking) and UndefinedBehaviorSanitizer, and runs every test against that
# build. Any report fails the run: nothing is recovered from.
# Usage: scripts/ci/sanitizers.sh [build dir]   (default: build-sanitizers)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build-sanitizers}
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
cmake -S . -B "$build" -G Ninja -DLUMBRA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j "${LUMBRA_JOBS:-2}"

# The tools the tests start inherit these, so a report in the tool itself
# fails the test that ran it just as one in the test process does.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="report_objects=1"
# The real-systemd suite is left out: it proves how the tool and systemd work
# together, which a sanitizer build does not change, and it would boot a
# container of its own for the same scenarios that the main run covers. The
# VM tests (label vm) are left out for the same reason; their arm64 guest also
# runs the cross build, which trusts the main build's test CA, not this one's.
# So is the power-cut test (label power_cut), which boots a VM of its own.
bash scripts/ci/run-ctest.sh --test-dir "$build" --output-on-failure -j "${LUMBRA_JOBS:-2}" -LE '^(real_systemd|vm|power_cut)$'
