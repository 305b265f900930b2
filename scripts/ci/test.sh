#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors, and runs every
# test, the format check and clang-tidy. This is what CI runs. Every ctest run
# goes through scripts/run-ctest.sh, so a test that was skipped or did not
# run fails it as a failed test does. scripts/fast-loop.sh is the quicker loop
# to run before each commit: the tests that need no container or VM.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/install-vm-deps.sh
build=${LUMBRA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DLUMBRA_WERROR=ON
cmake --build "$build"
bash scripts/lint.sh "$build"
bash scripts/sanitizers.sh
bash scripts/thread-sanitizer.sh
bash scripts/fuzz.sh
bash scripts/cross-test.sh "$build"; bash scripts/package.sh
bash scripts/run-ctest.sh --test-dir "$build" --output-on-failure -j "$(nproc)"
