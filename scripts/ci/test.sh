#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors, and runs every
# test, the format check and clang-tidy. This is what CI runs. Every ctest run
# goes through scripts/ci/run-ctest.sh, so a test that was skipped or did not
# run fails it as a failed test does. scripts/ci/fast-loop.sh is the quicker loop
# to run before each commit: the tests that need no container or VM.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/setup/install-deps.sh
bash scripts/setup/install-vm-deps.sh
build=${LUMBRA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DLUMBRA_WERROR=ON
cmake --build "$build"
bash scripts/ci/lint.sh "$build"
bash scripts/ci/sanitizers.sh
bash scripts/ci/thread-sanitizer.sh
bash scripts/ci/fuzz.sh
# The suite under qemu-user. Its cross build goes to $build/cross-arm64, where
# ctest's fixture arm64_cross_build then finds it up to date: it is made once.
bash scripts/ci/cross-test.sh "$build"
bash scripts/release/package.sh
# Every test builds or declares what it needs (CTest fixtures): nothing above
# has to run first.
bash scripts/ci/run-ctest.sh --test-dir "$build" --output-on-failure -j "$(nproc)"
