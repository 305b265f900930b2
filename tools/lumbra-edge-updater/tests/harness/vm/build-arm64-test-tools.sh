#!/usr/bin/env bash
# Builds the arm64 test tools that the arm64 guests run (the CTest fixture
# arm64_cross_build): scripts/release/cross-build.sh into a folder of the host
# build, so that every test of that build finds them at one path and an
# up-to-date cross build costs seconds (a configure and an empty Ninja run).
#
#   build-arm64-test-tools.sh HOST_BUILD_DIR CROSS_BUILD_DIR
#
# Installs nothing: exits 77 when this machine lacks the cross toolchain or the
# arm64 libraries (scripts/setup/install-cross-deps.sh installs them), and 1
# then in CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
repo=$(cd "$here/../../../../.." && pwd)

[ $# -eq 2 ] || {
  echo "usage: $0 HOST_BUILD_DIR CROSS_BUILD_DIR" >&2
  exit 1
}
why_not=$(bash "$repo/scripts/setup/install-cross-deps.sh" --check 2>&1) || cannot_build "the arm64 test tools" "$why_not"
started=$SECONDS
LUMBRA_CROSS_BUILD_DIR=$2 bash "$repo/scripts/release/cross-build.sh" "$1"
echo "build-arm64-test-tools.sh: the arm64 test tools in $2 are up to date ($((SECONDS - started)) s)"
