#!/usr/bin/env bash
# Builds the Debian packages of lumbra-edge-updater for amd64 and arm64 and
# checks what they hold.
#
#   bash scripts/release/package.sh [OUT_DIR]      (default: dist)
#
# leaves OUT_DIR/lumbra-edge-updater_<version>_amd64.deb and _arm64.deb.
# Needs scripts/setup/install-deps.sh to have run; installs the cross toolchain itself.
# The build folders are build-package/<arch>; LUMBRA_PACKAGE_BUILD_DIR moves them.
#
# A test package, for a device whose firmware server is a test server, is the
# same build with two settings changed (unset, the shipped ones):
#   LUMBRA_PACKAGE_TRUSTED_ROOTS  the compiled-in trusted roots (PEM file or folder)
#   LUMBRA_PACKAGE_FIRMWARE_HOST  the host of the default firmware base URL
#   LUMBRA_PACKAGE_ARCHES         the architectures built (default: amd64 arm64)
# The check that the shipped tool knows the public roots is left out for
# other roots.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup/install-cross-deps.sh

out=${1:-dist}
build_root=${LUMBRA_PACKAGE_BUILD_DIR:-build-package}
# An unset one is dropped from the build folder's cache, so that a folder
# that once built a test package builds the shipped one again.
settings=(-ULUMBRA_TRUSTED_ROOTS -ULUMBRA_DEFAULT_FIRMWARE_HOST)
[ -z "${LUMBRA_PACKAGE_TRUSTED_ROOTS:-}" ] || settings+=(-DLUMBRA_TRUSTED_ROOTS="$LUMBRA_PACKAGE_TRUSTED_ROOTS")
[ -z "${LUMBRA_PACKAGE_FIRMWARE_HOST:-}" ] || settings+=(-DLUMBRA_DEFAULT_FIRMWARE_HOST="$LUMBRA_PACKAGE_FIRMWARE_HOST")
read -ra arches <<<"${LUMBRA_PACKAGE_ARCHES:-amd64 arm64}"
mkdir -p "$out"
out=$(cd "$out" && pwd)

expected_files=(
  ./usr/bin/lumbra-edge-updater
  ./usr/lib/systemd/system/lumbra-edge-updater-trial.service
  ./usr/lib/systemd/system/multi-user.target.wants/lumbra-edge-updater-trial.service
  ./usr/lib/lumbra-edge-updater/keelhub-trial-recovery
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
    -DLUMBRA_WERROR=ON "${settings[@]}" "$@" >/dev/null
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
  # A link is listed as "NAME -> TARGET".
  files=$(awk '$1 ~ /^l/ {print $(NF - 2); next} $1 !~ /^d/ {print $NF}' <<<"$listing" | sort)
  expected=$(printf '%s\n' "${expected_files[@]}" | sort)
  [ "$files" = "$expected" ] ||
    fail "$deb holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
  grep -q '^-rwxr-xr-x root/root .* \./usr/bin/lumbra-edge-updater$' <<<"$listing" ||
    fail "$deb: /usr/bin/lumbra-edge-updater is not an executable owned by root"
  grep -q '^-rwxr-xr-x root/root .* \./usr/lib/lumbra-edge-updater/keelhub-trial-recovery$' <<<"$listing" ||
    fail "$deb: keelhub's trial recovery is not an executable owned by root"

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
  [ -n "${LUMBRA_PACKAGE_TRUSTED_ROOTS:-}" ] || check_shipped_tool_downloads "$deb" "$tmp/usr/bin/lumbra-edge-updater" "$arch"
  rm -rf "$tmp"
  echo "package.sh: $deb: ok (Depends: $depends)"
}

# A server whose certificate claims to be issued by a public root that the
# shipped tool embeds, but is signed by another key: the tool can only name
# that failure if it found the real root among its own, decoded it and
# checked the signature with the root's key. Without the roots it would not
# find the issuer at all. The impostor's key is of the root's kind (ECDSA
# P-384), as OpenSSL considers only an issuer whose key could have made the
# signature.
impersonated_root=/usr/share/ca-certificates/mozilla/ISRG_Root_X2.crt
make_impostor_pki() { # dir
  local dir=$1 subject
  [ -f "$impersonated_root" ] || fail "$impersonated_root is missing (ca-certificates, scripts/setup/install-deps.sh)"
  subject=$(openssl x509 -in "$impersonated_root" -noout -subject -nameopt compat | sed 's/^subject=//')
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout "$dir/impostor.key" \
    -out "$dir/impostor.pem" -days 2 -subj "$subject" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/server.key" \
    -out "$dir/server.csr" -subj /CN=localhost 2>/dev/null
  # No key identifiers: they would tell OpenSSL at once that the real root
  # did not sign it.
  printf '%s\n' subjectAltName=IP:127.0.0.1 basicConstraints=CA:FALSE extendedKeyUsage=serverAuth \
    authorityKeyIdentifier=none subjectKeyIdentifier=none >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/impostor.pem" -CAkey "$dir/impostor.key" -CAcreateserial \
    -CAserial "$dir/impostor.srl" -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext" 2>/dev/null
}

# The packaged tool, hardened as shipped and with the public roots, downloads
# from the HTTPS test server on loopback (under qemu-user for arm64). It must
# end with status 1 and exactly the signature failure: a malformed or missing
# root bundle, or an abort that only the hardened build hits, shows here.
check_shipped_tool_downloads() { # deb tool arch
  local deb=$1 tool=$2 arch=$3 dir port status=0
  dir=$(mktemp -d)
  make_impostor_pki "$dir"
  mkdir -p "$dir/www" "$dir/bin"
  python3 tools/lumbra-edge-updater/tests/harness/https_test_server.py --cert "$dir/server.pem" \
    --key "$dir/server.key" --root "$dir/www" >"$dir/port" &
  local server_pid=$!
  for _ in $(seq 100); do
    port=$(head -n 1 "$dir/port")
    [ -z "$port" ] || break
    sleep 0.1
  done
  local run=("$tool")
  [ "$arch" = arm64 ] && run=(qemu-aarch64 -L /usr/aarch64-linux-gnu "$tool")
  local url=https://127.0.0.1:$port/files/fw/
  if [ -n "$port" ]; then
    env -i PATH=/usr/bin:/bin BRIGHTLOOM_BIN_DIR="$dir/bin" "${run[@]}" --binary path-planner --base-url "$url" \
      >"$dir/out" 2>"$dir/err" || status=$?
  fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  [ -n "$port" ] || fail "the HTTPS test server did not start"
  # libcurl names the failed signature check by OpenSSL's verification
  # result, or by the error OpenSSL's signature check left behind.
  local context="HTTP GET ${url}path-planner-latest.firmware: " err
  local signature_failed='(SSL certificate problem: certificate signature failure|OpenSSL/[0-9.]+: error:[0-9A-F]+:asn1 encoding routines::EVP lib)'
  err=$(cat "$dir/err")
  if [ "$status" -ne 1 ] || ! [[ $err =~ ^"$context"$signature_failed$ ]] || [ -n "$(ls -A "$dir/bin")" ]; then
    fail "$deb: the packaged tool ended with status $status, not 1 with the certificate error:"$'\n'"$(
      cat "$dir/out" "$dir/err"
    )"
  fi
  rm -rf "$dir"
}

for arch in "${arches[@]}"; do
  case $arch in
    amd64) build_package amd64 ;;
    arm64) build_package arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake ;;
    *) fail "unknown architecture $arch (amd64 or arm64)" ;;
  esac
done
