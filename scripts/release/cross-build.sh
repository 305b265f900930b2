#!/usr/bin/env bash
# Cross-builds the tool and its test builds for arm64, the test builds
# trusting a host build's test CA, so that they accept the host's test servers,
# and keeping keelhub's trial records where the host build's test builds do.
#
#   bash scripts/release/cross-build.sh [HOST_BUILD_DIR]
#
# HOST_BUILD_DIR (default: build, or LUMBRA_BUILD_DIR) must already be built.
# The cross build goes to HOST_BUILD_DIR/cross-arm64 (LUMBRA_CROSS_BUILD_DIR
# moves it), where that build's tests look for it; only the tools are built
# there. scripts/ci/cross-test.sh runs the host's suite against the tool and
# its test build; the arm64 test VMs run the test build and its variant with a
# time limit for emulated guests (lumbra-edge-updater-under-test-vm), and
# lumbra-peak-memory measures it there. The CTest fixture arm64_cross_build
# runs this script for the tests that need it.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup/install-cross-deps.sh

host_build=$(cd "${1:-${LUMBRA_BUILD_DIR:-build}}" && pwd)
cross_build=${LUMBRA_CROSS_BUILD_DIR:-$host_build/cross-arm64}
pki=$host_build/tools/lumbra-edge-updater/tests/pki
[ -f "$pki/ca.pem" ] || {
  echo "cross-build.sh: $host_build has no test PKI; build it first" >&2
  exit 1
}

# Two runs at once (two ctest runs of one build) must not both run Ninja there.
mkdir -p "$cross_build"
exec 9>"$cross_build/.lock"
flock 9
cmake -S . -B "$cross_build" -G Ninja -DLUMBRA_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DLUMBRA_TEST_TOOLS_ONLY=ON -DLUMBRA_TEST_PKI_DIR="$pki" \
  -DLUMBRA_TEST_TRIAL_DIR="$host_build/tools/lumbra-edge-updater/tests/keelhub-trials" >/dev/null
cmake --build "$cross_build" -j 2 --target lumbra-edge-updater lumbra-edge-updater-under-test \
  lumbra-edge-updater-under-test-vm lumbra-peak-memory

for binary in "$cross_build/tools/lumbra-edge-updater/lumbra-edge-updater" \
  "$cross_build/tools/lumbra-edge-updater/tests/lumbra-edge-updater-under-test" \
  "$cross_build/tools/lumbra-edge-updater/tests/lumbra-edge-updater-under-test-vm" \
  "$cross_build/tools/lumbra-edge-updater/tests/lumbra-peak-memory"; do
  file -b "$binary" | grep -q 'ELF 64-bit LSB .*ARM aarch64' || {
    echo "cross-build.sh: $binary is not an aarch64 executable: $(file -b "$binary")" >&2
    exit 1
  }
done
