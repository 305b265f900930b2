#!/usr/bin/env bash
# Runs the test suite against the arm64 build of the tool under qemu-user.
#
#   bash scripts/ci/cross-test.sh [HOST_BUILD_DIR] [-- CTEST_ARGS...]
#
# The host build (default: build, or LUMBRA_BUILD_DIR) must already be built:
# its test suite runs natively, and every run of the tool goes to the arm64
# build instead, through a small wrapper that starts it under qemu-aarch64.
# The arm64 build is the host build's own (HOST_BUILD_DIR/cross-arm64), the
# one its CTest fixture arm64_cross_build makes, so that CI builds it once.
# The arm64 build of the tool under test embeds the host build's test CA, so
# it trusts the host's test servers. Only the two tools are cross-built.
set -euo pipefail
cd "$(dirname "$0")/../.."

host_build=${LUMBRA_BUILD_DIR:-build}
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  host_build=$1
  shift
fi
[ "${1:-}" = -- ] && shift
bash scripts/release/cross-build.sh "$host_build"
host_build=$(cd "$host_build" && pwd)
cross_build=$(cd "${LUMBRA_CROSS_BUILD_DIR:-$host_build/cross-arm64}" && pwd)
tool=$cross_build/tools/lumbra-edge-updater/lumbra-edge-updater
tool_under_test=$cross_build/tools/lumbra-edge-updater/tests/lumbra-edge-updater-under-test

# The wrappers carry the tools' own names, since the tool names itself in its
# usage lines after the path it was started by, and qemu passes the real path
# on as the program's first argument. The runner is an absolute path so that
# tests that replace PATH still reach it.
qemu=$(command -v qemu-aarch64)
sysroot=/usr/aarch64-linux-gnu
runners=$cross_build/runners
mkdir -p "$runners"
for binary in "$tool" "$tool_under_test"; do
  wrapper=$runners/$(basename "$binary")
  printf '#!/bin/bash\nexec %q -L %q %q "$@"\n' "$qemu" "$sysroot" "$binary" >"$wrapper"
  chmod 755 "$wrapper"
done

# A quick sign of life before the suite: the emulated tool prints its help.
"$runners/lumbra-edge-updater" --help | grep -q '^Usage: lumbra-edge-updater ' || {
  echo "cross-test.sh: the arm64 tool does not run under qemu" >&2
  exit 1
}

# qemu-user runs the vfork inside posix_spawn as a plain fork, so when the
# program to start is missing the tool sees a child that exited with 127
# instead of the exec error. That is the emulator, not the device; the native
# run of the suite covers those cases.
emulator_limits='^EndToEnd\.ReportsEachWayAChildCanFail$'
# qemu-user 7.2 here cannot start a thread at all: even a bare std::thread
# spins forever in pthread_create. The tool writes a body larger than one
# 512 KiB buffer from a thread, so the tests with such bodies cannot run
# here; every smaller download is written without one. The AArch64 VM test
# (aarch64_vm, tools/lumbra-edge-updater/tests/arm64/) runs what they
# prove with the arm64 tool on an arm64 kernel, and the native run runs them:
# the full-disk and rerun checks, the full disk that ends the download, the
# peak memory checks, and the thread that cannot start (where a
# cgroup's task limit refuses it; here the failed clone3 that strace injects
# reaches qemu's own thread creation and aborts the emulator instead).
writer_thread_tests=(
  DiskSpace.FullDiskWhileStagingKeepsTheInstalledBinaryAndFreesTheSpace
  Streaming.AFullDiskEndsTheDownloadAtOnce
  Streaming.MemoryDoesNotGrowWithTheBody
  Streaming.MemoryDoesNotGrowWithTheBodyWhereTheBinDirHasNoUnnamedFiles
  Streaming.ABinDirWithoutUnnamedFilesIsUpdatedThroughAPartialFile
  DiskSpace.TheBlocksKeptForRootAreNeverTaken
  DiskSpace.AnAnnouncedLengthIsCheckedWhereTheFileSystemCannotReserveIt
  InjectedFaults.AWriterThreadThatCannotStartIsAnUpdateError
)
for test in "${writer_thread_tests[@]}"; do emulator_limits+="|^${test//./\\.}\$"; done
# The real-systemd suite (label real_systemd) runs the host's tool inside its
# container and does not take the arm64 one; the native run covers it. The VM
# tests (label vm: vm_smoke, aarch64_vm) boot an arm64 guest of their own for
# the arm64 tool. The power-cut test (label power_cut) runs the amd64 tool in
# its amd64 guest.

echo "cross-test.sh: running the suite against the arm64 tool under qemu-user"
echo "cross-test.sh: left out, as qemu-user cannot start the writer thread (the aarch64_vm test covers them on arm64):" \
  "${writer_thread_tests[*]}"
LUMBRA_TEST_TOOL=$runners/lumbra-edge-updater \
  LUMBRA_TEST_TOOL_UNDER_TEST=$runners/lumbra-edge-updater-under-test \
  bash scripts/ci/run-ctest.sh --test-dir "$host_build" --output-on-failure -j 2 -E "$emulator_limits" -LE '^(real_systemd|vm|power_cut)$' "$@"
