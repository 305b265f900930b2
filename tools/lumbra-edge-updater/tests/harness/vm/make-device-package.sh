#!/usr/bin/env bash
# Builds the emulated device's package (the CTest fixture
# arm64_device_package, which device_image requires): scripts/release/package.sh's
# arm64 build with two settings changed: TEST_CA_PEM is its only trusted root
# and the test VM's host address (10.0.2.100) its default firmware host, so
# that the device fetches from the test's server with no option given.
#
#   make-device-package.sh OUT_DIR TEST_CA_PEM
#
# Leaves OUT_DIR/package/lumbra-edge-updater_<version>_arm64.deb, the only
# package there, and package.sh's output in OUT_DIR/package.log; builds in
# OUT_DIR/package-build, where an unchanged build is up to date in seconds.
# OUT_DIR is make-device-image.sh's. Installs nothing: exits 77 when this
# machine lacks the cross toolchain or Debian's packaging tools
# (scripts/setup/install-cross-deps.sh installs them), and 1 then in CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
repo=$(cd "$here/../../../../.." && pwd)

[ $# -eq 2 ] || die "usage: $0 OUT_DIR TEST_CA_PEM"
mkdir -p "$1"
out=$(cd "$1" && pwd)
roots=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ -f "$roots" ] || die "no test CA $roots"
why_not=$(bash "$repo/scripts/setup/install-cross-deps.sh" --check 2>&1) || cannot_build "the device's package" "$why_not"

# make-device-image.sh reads the package under the same lock.
exec 9>"$out/.lock"
flock 9
started=$SECONDS
# A package of another version left from before would be a second one.
rm -f "$out"/package/*.deb
LUMBRA_PACKAGE_TRUSTED_ROOTS=$roots LUMBRA_PACKAGE_FIRMWARE_HOST=$vm_host_address LUMBRA_PACKAGE_ARCHES=arm64 \
  LUMBRA_PACKAGE_BUILD_DIR=$out/package-build bash "$repo/scripts/release/package.sh" "$out/package" >"$out/package.log" 2>&1 ||
  die "scripts/release/package.sh failed; the end of $out/package.log:"$'\n'"$(tail -n 30 "$out/package.log")"
echo "make-device-package.sh: built $(basename "$out"/package/*_arm64.deb) in $((SECONDS - started)) s"
