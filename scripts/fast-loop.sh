#!/usr/bin/env bash
# The loop to run before each commit: builds with warnings as errors in its
# own build dir, runs every test that needs no container or VM, and lints.
# clang-tidy looks only at the program sources changed since the branch left
# main (committed or not); CI's scripts/test.sh tidies them all and runs the
# rest. A failed, skipped or not-run test fails it, as in CI.
# Usage: scripts/fast-loop.sh [build dir]   (default: build-fast)
#   LUMBRA_FAST_BASE  the branch the change is measured against (default main)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-fast}
cmake -S . -B "$build" -G Ninja -DLUMBRA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# These labels need the project's systemd container or a VM.
bash scripts/run-ctest.sh --test-dir "$build" --output-on-failure -j "$(nproc)" \
  -LE '^(real_systemd|vm|aarch64_vm|device_vm|power_cut)$'
LUMBRA_TIDY_BASE=${LUMBRA_FAST_BASE:-main} bash scripts/lint.sh "$build"
