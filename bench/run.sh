#!/usr/bin/env bash
# One command: builds the tool in Release with a benchmark CA as its trusted
# root, serves firmware from a local nginx (HTTPS, HTTP/2, loopback only) and
# measures the tool against curl side by side:
#   - download and install of a 256 MiB firmware vs curl -o + sync (median)
#   - peak resident memory of that run
#   - --all with six small objects vs six curl processes (median)
#   - the cost of a full public root bundle per download, against
#     libcurl's own PEM loading
#   - the size of the stripped binary with the public roots embedded
# Usage: bench/run.sh            (BENCH_RUNS=5 BENCH_SIZE_MIB=256 to change)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${BENCH_RUNS:-5}
size_mib=${BENCH_SIZE_MIB:-256}
small_kib=${BENCH_SMALL_KIB:-64}
store_runs=${BENCH_STORE_RUNS:-31}
mozilla_roots=${BENCH_PUBLIC_ROOTS:-/usr/share/ca-certificates/mozilla}
binaries=(keelhub lumbra-finder lumbra-waygate-daemon mosaic-host mosaic-warmer path-planner)

for tool in nginx curl /usr/bin/time strip python3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done

sandbox=$(mktemp -d)
chmod 755 "$sandbox"  # nginx's worker may run as another user
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$sandbox"
}
trap cleanup EXIT

# --- build -------------------------------------------------------------------
# The benchmark CA lives with the build so that rebuilding is incremental.
pki=$root/build-bench/pki
if [ ! -f "$pki/ca.pem" ]; then
  bash tools/lumbra-edge-updater/tests/support/make-test-pki.sh "$pki" >/dev/null
fi
mkdir -p "$root/build-bench/public-roots"
cp "$mozilla_roots"/*.crt "$root/build-bench/public-roots/" 2>/dev/null || true
cp "$pki/ca.pem" "$root/build-bench/public-roots/zz-bench-ca.pem"
public_root_count=$(cat "$root/build-bench/public-roots"/* | grep -c 'BEGIN CERTIFICATE')

build_variant() { # dir roots build-type
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE="$3" -DBUILD_TESTING=OFF \
    -DLUMBRA_TRUSTED_ROOTS="$2" >/dev/null
  cmake --build "$1" -j "${LUMBRA_JOBS:-2}" --target lumbra-edge-updater >/dev/null
}
echo "bench: building (Release)..." >&2
build_variant build-bench/one-root "$pki/ca.pem" Release
# Its size is measured as scripts/package.sh ships it.
build_variant build-bench/public-roots-build "$root/build-bench/public-roots" RelWithDebInfo
tool=$root/build-bench/one-root/tools/lumbra-edge-updater/lumbra-edge-updater
tool_public=$root/build-bench/public-roots-build/tools/lumbra-edge-updater/lumbra-edge-updater

# --- firmware and server -------------------------------------------------------
echo "bench: generating firmware..." >&2
www=$sandbox/www
mkdir -p "$www/Lumbra" "$sandbox/nginx"
big=$www/Lumbra/mosaic-warmer-latest.firmware
{ printf '\177ELF'; head -c $((size_mib * 1024 * 1024 - 4)) /dev/urandom; } >"$big"
for name in "${binaries[@]}"; do
  [ "$name" = mosaic-warmer ] && continue
  { printf '\177ELF'; head -c $((small_kib * 1024 - 4)) /dev/urandom; } >"$www/Lumbra/$name-latest.firmware"
done
mkdir -p "$www/small"
for name in "${binaries[@]}"; do
  { printf '\177ELF'; head -c $((small_kib * 1024 - 4)) /dev/urandom; } >"$www/small/$name-latest.firmware"
done
chmod -R a+rX "$www"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|@PREFIX@|$sandbox/nginx|g" -e "s|@PORT@|$port|g" -e "s|@ROOT@|$www|g" \
  -e "s|@CERT@|$pki/server-ecdsa.pem|g" -e "s|@KEY@|$pki/server-ecdsa.key|g" \
  bench/nginx.conf.in >"$sandbox/nginx/nginx.conf"
nginx -p "$sandbox/nginx" -c "$sandbox/nginx/nginx.conf" -e "$sandbox/nginx/error.log" &
nginx_pid=$!
base=https://127.0.0.1:$port
for _ in $(seq 50); do
  curl -sf --cacert "$pki/ca.pem" -o /dev/null -r 0-0 "$base/small/keelhub-latest.firmware" && break
  sleep 0.1
done
curl -sf --cacert "$pki/ca.pem" --http2 -o /dev/null -w '%{http_version}' "$base/small/keelhub-latest.firmware" |
  grep -qx 2 || { echo "bench: nginx does not answer over HTTP/2" >&2; exit 1; }

# --- measuring -----------------------------------------------------------------
# Runs "$@" once and sets wall_us (from the clock around the command) and
# peak_kib (from time(1)).
measure() {
  sync
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$sandbox/time.out" "$@" >/dev/null 2>"$sandbox/last.err" || {
    echo "bench: failed: $*" >&2
    cat "$sandbox/last.err" >&2
    exit 1
  }
  end=$(date +%s%N)
  wall_us=$(((end - start) / 1000))
  peak_kib=$(tail -n 1 "$sandbox/time.out")
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
spread() { sort -n "$1" | awk '{printf "%s%.2f", (NR > 1 ? " " : ""), $1 / 1e6} END {print ""}'; }
us_to_s() { awk -v us="$1" 'BEGIN {printf "%.3f s", us / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", a / b}'; }
verdict() { awk -v ok="$1" 'BEGIN {print (ok ? "met" : "MISSED")}'; }

stubs=$sandbox/stubs
mkdir -p "$stubs"
printf '#!/bin/sh\nexit 0\n' >"$stubs/systemctl"
cp "$stubs/systemctl" "$stubs/systemd-run"
chmod 755 "$stubs"/*
bin=$sandbox/bin
out=$sandbox/curl-out
mkdir -p "$bin" "$out"
# The reference commands, as scripts so that time(1) measures them whole.
cat >"$sandbox/curl-and-sync" <<SH
#!/bin/sh
curl -sS --fail --cacert '$pki/ca.pem' -o "\$2" "\$1" && sync "\$2"
SH
cat >"$sandbox/six-curls" <<SH
#!/bin/sh
for name in ${binaries[*]}; do
  curl -sS --fail --cacert '$pki/ca.pem' -o "$out/\$name" "$base/small/\$name-latest.firmware" || exit 1
done
SH
chmod 755 "$sandbox/curl-and-sync" "$sandbox/six-curls"

echo "bench: ${size_mib} MiB download and install, $runs runs each..." >&2
: >"$sandbox/big-tool" && : >"$sandbox/big-curl" && : >"$sandbox/big-rss"
for _ in $(seq "$runs"); do
  rm -f "$bin"/* "$out"/*
  measure env PATH="$stubs:$PATH" BRIGHTLOOM_BIN_DIR="$bin" LUMBRA_FIRMWARE_BASE_URL="$base/Lumbra/" \
    "$tool" --binary mosaic-warmer
  cmp -s "$big" "$bin/mosaic-warmer" || { echo "bench: installed binary differs from the firmware" >&2; exit 1; }
  echo "$wall_us" >>"$sandbox/big-tool"
  echo "$peak_kib" >>"$sandbox/big-rss"
  rm -f "$bin"/* "$out"/*
  measure "$sandbox/curl-and-sync" "$base/Lumbra/mosaic-warmer-latest.firmware" "$out/F"
  echo "$wall_us" >>"$sandbox/big-curl"
done
big_tool=$(median <"$sandbox/big-tool")
big_curl=$(median <"$sandbox/big-curl")
big_rss=$(sort -n "$sandbox/big-rss" | tail -n 1)

echo "bench: --all with six ${small_kib} KiB objects, $runs runs each..." >&2
: >"$sandbox/all-tool" && : >"$sandbox/all-curl"
for _ in $(seq "$runs"); do
  rm -f "$bin"/* "$out"/*
  measure env PATH="$stubs:$PATH" BRIGHTLOOM_BIN_DIR="$bin" LUMBRA_FIRMWARE_BASE_URL="$base/small/" "$tool" --all
  echo "$wall_us" >>"$sandbox/all-tool"
  rm -f "$bin"/* "$out"/*
  measure "$sandbox/six-curls"
  echo "$wall_us" >>"$sandbox/all-curl"
done
all_tool=$(median <"$sandbox/all-tool")
all_curl=$(median <"$sandbox/all-curl")

# The same small download in one process, turn by turn with the benchmark CA
# alone and with the public roots (plus the benchmark CA) compiled in, the
# tool's way and libcurl's own PEM loading: the differences are what the
# bigger trust store costs per download, in process CPU time.
echo "bench: trust store cost, $store_runs runs each..." >&2
core=$root/build-bench/one-root/tools/lumbra-edge-updater/liblumbra_core.a
# shellcheck disable=SC2046 # pkg-config's flags are meant to split
c++ -O2 -std=c++20 -Itools/lumbra-edge-updater/src bench/trust_store_cost.cpp "$core" \
  $(pkg-config --cflags --libs libcurl libidn2 libssl libcrypto) -o "$sandbox/trust_store_cost"
cat "$root/build-bench/public-roots"/* >"$sandbox/public-roots.pem"
store_costs=$("$sandbox/trust_store_cost" "$pki/ca.pem" "$sandbox/public-roots.pem" \
  "$base/small/keelhub-latest.firmware" "$store_runs")
read -r store_cost_ms blob_cost_ms <<<"$store_costs"

strip -o "$sandbox/stripped" "$tool_public"
stripped=$(stat -c %s "$sandbox/stripped")

# --- report --------------------------------------------------------------------
size_bytes=$((size_mib * 1024 * 1024))
rss_goal_kib=$(((size_bytes + 16 * 1024 * 1024) / 1024))
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
echo
echo "lumbra-edge-updater benchmark: $(uname -m), ${cpu:-unknown CPU}, $(nproc) cores, Linux $(uname -r)"
echo "$(nginx -v 2>&1 | sed 's/^nginx version: //') over HTTP/2 on loopback, $(curl --version | head -n 1 | cut -d' ' -f1-2)," \
  "median of $runs runs ($store_runs for the trust store)"
echo
printf '%-44s %-14s %-14s %-8s %-14s %s\n' "measure" "tool" "reference" "ratio" "goal" "result"
printf '%-44s %-14s %-14s %-8s %-14s %s\n' "${size_mib} MiB download+install vs curl+sync" \
  "$(us_to_s "$big_tool")" "$(us_to_s "$big_curl")" "$(ratio "$big_tool" "$big_curl")" "<= 1.10x" \
  "$(verdict "$(awk -v a="$big_tool" -v b="$big_curl" 'BEGIN {print (a <= 1.10 * b)}')")"
printf '%-44s %-14s %-14s %-8s %-14s %s\n' "peak RSS of that run (max over runs)" \
  "$((big_rss / 1024)) MiB" "${size_mib} MiB body" "$(ratio "$big_rss" "$((size_bytes / 1024))")" \
  "<= $((rss_goal_kib / 1024)) MiB" "$(verdict "$((big_rss <= rss_goal_kib))")"
printf '%-44s %-14s %-14s %-8s %-14s %s\n' "--all, six ${small_kib} KiB objects vs six curls" \
  "$(us_to_s "$all_tool")" "$(us_to_s "$all_curl")" "$(ratio "$all_tool" "$all_curl")" "< 1.00x" \
  "$(verdict "$((all_tool < all_curl))")"
printf '%-44s %-14s %-14s %-8s %-14s %s\n' "trust store, $public_root_count roots, per download (CPU)" \
  "${store_cost_ms} ms" "${blob_cost_ms} ms (PEM)" "$(ratio "$store_cost_ms" "$blob_cost_ms")" "< 10 ms" \
  "$(verdict "$(awk -v ms="$store_cost_ms" 'BEGIN {print (ms < 10)}')")"
printf '%-44s %-14s %-14s %-8s %-14s %s\n' "stripped binary as packaged, public roots" \
  "$((stripped / 1024)) KiB" "" "" "< 512 KiB" "$(verdict "$((stripped < 512 * 1024))")"
echo
echo "every run, in seconds (the machine's other load shows here):"
echo "  ${size_mib} MiB, tool: $(spread "$sandbox/big-tool")"
echo "  ${size_mib} MiB, curl: $(spread "$sandbox/big-curl")"
echo "  --all, tool:     $(spread "$sandbox/all-tool")"
echo "  six curls:       $(spread "$sandbox/all-curl")"
