#!/usr/bin/env bash
# Installs, builds and runs lumbra-edge-updater end to end against a local
# sandbox: an HTTPS firmware server on loopback (with its own CA, compiled in
# as the only trusted root), a temporary bin dir, and stand-ins for systemctl
# and systemd-run that say what they would do.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

sandbox=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

echo "== Sandbox in $sandbox"
bash tools/lumbra-edge-updater/tests/support/make-test-pki.sh "$sandbox/pki" >/dev/null

echo "== Building the tool with the sandbox CA as its only trusted root"
cmake -S . -B build-demo -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
  -DLUMBRA_TRUSTED_ROOTS="$sandbox/pki/ca.pem" >/dev/null
cmake --build build-demo >/dev/null
cmake --install build-demo --prefix "$sandbox/prefix" >/dev/null
tool="$sandbox/prefix/bin/lumbra-edge-updater"

echo "== Generating ELF firmware for all six binaries"
mkdir -p "$sandbox/www/Lumbra" "$sandbox/bin"
binaries=(keelhub lumbra-finder lumbra-waygate-daemon mosaic-host mosaic-warmer path-planner)
for name in "${binaries[@]}"; do
  for version in 1 2; do
    printf '#include <stdio.h>\nint main(void){puts("%s version %s");return 0;}\n' "$name" "$version" \
      >"$sandbox/$name.c"
    cc -O2 -o "$sandbox/$name.v$version" "$sandbox/$name.c"
  done
  install -m 755 "$sandbox/$name.v1" "$sandbox/bin/$name"
  cp "$sandbox/$name.v2" "$sandbox/www/Lumbra/$name-latest.firmware"
done

python3 scripts/demo/firmware_server.py "$sandbox/www" "$sandbox/pki/server-ecdsa.pem" \
  "$sandbox/pki/server-ecdsa.key" >"$sandbox/port" 2>"$sandbox/server.log" &
server_pid=$!
for _ in $(seq 50); do [ -s "$sandbox/port" ] && break; sleep 0.1; done
port=$(cat "$sandbox/port")

export BRIGHTLOOM_BIN_DIR="$sandbox/bin"
export LUMBRA_FIRMWARE_BASE_URL="https://127.0.0.1:$port/Lumbra/"
export DEMO_LOG="$sandbox/systemd.log" DEMO_STANDINS="$root/scripts/demo"
export PATH="$root/scripts/demo:$PATH"

echo "== Bin dir before"
ls -l "$sandbox/bin"

echo
echo "== lumbra-edge-updater --all (human progress)"
"$tool" --all

echo
echo "== lumbra-edge-updater --binary mosaic-host,keelhub (JSON Lines, as keelhub reads it)"
LUMBRA_EDGE_UPDATER_PROGRESS_JSONL=1 "$tool" --binary mosaic-host,keelhub

echo
echo "== A failure: a firmware object that is not there"
"$tool" --binary mosaic-host --base-url "https://127.0.0.1:$port/missing/" && exit 1 || echo "(exit status $?)"

echo
echo "== Bin dir after (the staged files are gone; every binary is the new one, mode 0755)"
ls -l "$sandbox/bin"
for name in "${binaries[@]}"; do "$sandbox/bin/$name"; done

echo
echo "== What the systemd stand-ins were asked to do"
cat "$DEMO_LOG"
