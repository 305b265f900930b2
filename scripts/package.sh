#!/usr/bin/env bash
# Builds the Debian packages of lumbra-edge-updater for amd64 and arm64 and
# checks what they hold.
#
#   bash scripts/package.sh [OUT_DIR]      (default: dist)
#
# leaves OUT_DIR/lumbra-edge-updater_<version>_amd64.deb and _arm64.deb.
# Needs scripts/install-deps.sh to have run; installs the cross toolchain itself.
# The build folders are build-package/<arch>; LUMBRA_PACKAGE_BUILD_DIR moves them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-cross-deps.sh

out=${1:-dist}
build_root=${LUMBRA_PACKAGE_BUILD_DIR:-build-package}
mkdir -p "$out"
out=$(cd "$out" && pwd)

expected_files=(
  ./usr/bin/lumbra-edge-updater
  ./usr/share/doc/lumbra-edge-updater/changelog.gz
  ./usr/share/doc/lumbra-edge-updater/copyright
  ./usr/share/doc/lumbra-edge-updater/progress-events.md
  ./usr/share/doc/lumbra-edge-updater/progress-events.schema.json
  ./usr/share/lintian/overrides/lumbra-edge-updater
  ./usr/share/man/man1/lumbra-edge-updater.1.gz
)

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

build_package() { # arch [cmake options...]
  local arch=$1
  shift
  local build=$build_root/$arch
  # Debian's hardening flags for the architecture, as any Debian package gets
  # them: stack protector, fortified libc calls, read-only relocations bound
  # at start.
  local flags=(DEB_HOST_ARCH="$arch" DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get)
  # Only the shipped tool: no test suite, no test build of the tool.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$(env "${flags[@]}" CPPFLAGS) $(env "${flags[@]}" CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(env "${flags[@]}" LDFLAGS)" \
    -DLUMBRA_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j 2
  rm -f "$build"/lumbra-edge-updater_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  local deb
  deb=$(ls "$build"/lumbra-edge-updater_*_"$arch".deb)
  cp "$deb" "$out/"
  check_hardening "$build"
  check_package "$out/$(basename "$deb")" "$arch"
}

# The tool was compiled and linked with the hardening flags: lintian cannot
# tell a fortified build whose calls all had provable bounds from one without
# the flag, so the compile commands are read too.
check_hardening() { # build
  local build=$1 tool=$1/tools/lumbra-edge-updater/lumbra-edge-updater
  local compile_flags
  compile_flags=$(python3 -c 'import json, sys
for c in json.load(open(sys.argv[1])):
    if c["file"].endswith("/src/main.cpp"): print(c["command"])' "$build/compile_commands.json")
  for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong; do
    [[ " $compile_flags " == *" $flag "* ]] || fail "$tool: not compiled with $flag"
  done
  local headers dynamic symbols
  headers=$(readelf -lW "$tool")
  dynamic=$(readelf -dW "$tool")
  symbols=$(readelf -W --dyn-syms "$tool")
  grep -q GNU_RELRO <<<"$headers" || fail "$tool: no read-only relocations"
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$tool: relocations not bound at start"
  grep -q __stack_chk_fail <<<"$symbols" || fail "$tool: no stack protector"
}

check_package() { # deb arch
  local deb=$1 arch=$2
  local listing files expected depends
  listing=$(dpkg-deb -c "$deb")
  files=$(awk '$1 !~ /^d/ {print $NF}' <<<"$listing" | sort)
  expected=$(printf '%s\n' "${expected_files[@]}" | sort)
  [ "$files" = "$expected" ] ||
    fail "$deb holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
  grep -q '^-rwxr-xr-x root/root .* \./usr/bin/lumbra-edge-updater$' <<<"$listing" ||
    fail "$deb: /usr/bin/lumbra-edge-updater is not an executable owned by root"

  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"
  [ "$(dpkg-deb -f "$deb" Version)" = "$(dpkg-parsechangelog -l packaging/changelog -S Version)" ] ||
    fail "$deb: the version is not the one packaging/changelog names last"
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libcurl4 libstdc++6 "libcurl4 (>= 7.85.0)"; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
      fail "$deb: Depends lacks $lib: $depends"
  done
  local named_twice
  named_twice=$(tr ',' '\n' <<<"$depends" | awk '{print $1}' | sort | uniq -d)
  [ -z "$named_twice" ] || fail "$deb: Depends names $named_twice more than once: $depends"
  # lintian, as Debian's archive checks a package; any error or warning, and
  # any hardening tag at all, fails.
  local lint
  lint=$(lintian --allow-root --info --no-tag-display-limit "$deb" 2>&1 | grep -v '^running with root' || true)
  ! grep -qE '^(E|W): |hardening' <<<"$lint" || fail "$deb: lintian says:"$'\n'"$lint"

  local tmp
  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp"
  local machine=x86-64
  [ "$arch" = arm64 ] && machine=aarch64
  [[ "$(file -b "$tmp/usr/bin/lumbra-edge-updater")" =~ ELF\ 64-bit.*$machine.*,\ stripped ]] ||
    fail "$deb: the tool is not a stripped $machine executable: $(file -b "$tmp/usr/bin/lumbra-edge-updater")"
  # The manual page must be gzipped without a stored name and render cleanly.
  local man_gz=$tmp/usr/share/man/man1/lumbra-edge-updater.1.gz
  [[ "$(file -b "$man_gz")" == *"max compression"* && "$(file -b "$man_gz")" != *'was "'* ]] ||
    fail "$deb: the manual page is not gzipped with -9n: $(file -b "$man_gz")"
  [ -z "$(gzip -dc "$man_gz" | LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 2>&1)" ] ||
    fail "$deb: the manual page renders with warnings"
  rm -rf "$tmp"
  echo "package.sh: $deb: ok (Depends: $depends)"
}

build_package amd64
build_package arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
