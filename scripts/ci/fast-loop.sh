#!/usr/bin/env bash
# The loop to run before each commit: builds with warnings as errors in its
# own build dir, runs every test that needs no container or VM, and lints as
# CI does (clang-format, the layers, shellcheck, clang-tidy on every program
# source: a changed header reaches sources that did not change). Under five
# minutes on 2 cores from an empty build dir. A failed, skipped or not-run
# test fails it, as in CI; CI's scripts/ci/test.sh runs the rest.
# Usage: scripts/ci/fast-loop.sh [build dir]   (default: build-fast)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build-fast}
cmake -S . -B "$build" -G Ninja -DLUMBRA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# These labels need the project's systemd container or a VM.
bash scripts/ci/run-ctest.sh --test-dir "$build" --output-on-failure -j "$(nproc)" \
  -LE '^(real_systemd|vm|aarch64_vm|device_vm|power_cut)$'
bash scripts/ci/lint.sh "$build"
