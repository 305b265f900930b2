#!/usr/bin/env bash
# One command: builds the tool in Release with a benchmark CA as its trusted
# root, serves firmware from a local nginx (HTTPS, HTTP/2, loopback only) and
# measures the tool against its goals, side by side with curl where there is
# a reference, runs interleaved so that other load hits both alike:
#   - download and install of a 256 MiB firmware vs curl -o F && sync F
#     (median), into an empty bin dir and over an old 256 MiB binary, and
#     its CPU time against theirs
#   - the same download and install against the floors of the job, timed in
#     the same rounds: the download alone (curl -o /dev/null), the disk write
#     alone (cat of the page-cached body into the bin dir's file system, then
#     sync) and both at once as two processes, over HTTP/2 and HTTP/1.1
#   - peak resident memory of one download and install, for 256 MiB and
#     1 GiB bodies, with and without a Content-Length
#   - --all with six small objects vs six curl processes (median)
#   - the cost of a full public root bundle per download, against
#     libcurl's own PEM loading
#   - the size of the stripped binary with the public roots embedded
# Usage: bench/run.sh   (BENCH_RUNS=7 BENCH_SIZE_MIB=256 BENCH_HUGE_MIB=1024)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${BENCH_RUNS:-7}
size_mib=${BENCH_SIZE_MIB:-256}
huge_mib=${BENCH_HUGE_MIB:-1024}
small_kib=${BENCH_SMALL_KIB:-64}
store_runs=${BENCH_STORE_RUNS:-31}
mozilla_roots=${BENCH_PUBLIC_ROOTS:-/usr/share/ca-certificates/mozilla}

for tool in nginx curl /usr/bin/time strip python3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup/install-deps.sh)" >&2; exit 1; }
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
  bash tools/lumbra-edge-updater/tests/harness/make-test-pki.sh "$pki" >/dev/null
fi
mkdir -p "$root/build-bench/public-roots"
cp "$mozilla_roots"/*.crt "$root/build-bench/public-roots/" 2>/dev/null || true
cp "$pki/ca.pem" "$root/build-bench/public-roots/zz-bench-ca.pem"
public_root_count=$(cat "$root/build-bench/public-roots"/* | grep -c 'BEGIN CERTIFICATE')

build_variant() { # dir roots build-type [cmake options...]
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE="$3" -DBUILD_TESTING=OFF \
    -DLUMBRA_TRUSTED_ROOTS="$2" "${@:4}" >/dev/null
  cmake --build "$1" -j "${LUMBRA_JOBS:-2}" --target lumbra-edge-updater >/dev/null
}
# Debian's hardening flags, as scripts/release/package.sh builds the shipped tool.
hardening=(env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get)
echo "bench: building (Release)..." >&2
build_variant build-bench/one-root "$pki/ca.pem" Release
# Its size is measured as scripts/release/package.sh ships it.
build_variant build-bench/public-roots-build "$root/build-bench/public-roots" RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$("${hardening[@]}" CPPFLAGS) $("${hardening[@]}" CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$("${hardening[@]}" LDFLAGS)"
tool=$root/build-bench/one-root/tools/lumbra-edge-updater/lumbra-edge-updater
tool_public=$root/build-bench/public-roots-build/tools/lumbra-edge-updater/lumbra-edge-updater
# The six targets, from the tool's own table: lumbra-target-table, built
# beside the tool, prints a line a target with its name first.
cmake --build build-bench/one-root -j "${LUMBRA_JOBS:-2}" --target lumbra-target-table >/dev/null
table=$(build-bench/one-root/tools/lumbra-edge-updater/src/targets/lumbra-target-table)
mapfile -t binaries < <(cut -f 1 <<<"$table")
[ ${#binaries[@]} -gt 0 ] || { echo "bench: cannot read the targets from lumbra-target-table" >&2; exit 1; }

# --- firmware and server -------------------------------------------------------
echo "bench: generating firmware..." >&2
www=$sandbox/www
mkdir -p "$www/Lumbra" "$www/small" "$www/huge" "$sandbox/nginx"
firmware() { # path size-in-bytes
  { printf '\177ELF'; head -c $(($2 - 4)) /dev/urandom; } >"$1"
}
size_bytes=$((size_mib * 1024 * 1024))
huge_bytes=$((huge_mib * 1024 * 1024))
big=$www/Lumbra/mosaic-warmer-latest.firmware
firmware "$big" "$size_bytes"
# What an earlier update left installed, for the runs that replace it.
old=$sandbox/old-binary
firmware "$old" "$size_bytes"
for name in "${binaries[@]}"; do
  [ "$name" = mosaic-warmer ] || firmware "$www/Lumbra/$name-latest.firmware" $((small_kib * 1024))
  firmware "$www/small/$name-latest.firmware" $((small_kib * 1024))
done
# nginx appends this to what it serves under /no-length/ (see nginx.conf.in).
: >"$www/empty"
chmod -R a+rX "$www"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
port_h1=$(free_port)
sed -e "s|@PREFIX@|$sandbox/nginx|g" -e "s|@PORT@|$port|g" -e "s|@PORT_H1@|$port_h1|g" -e "s|@ROOT@|$www|g" \
  -e "s|@CERT@|$pki/server-ecdsa.pem|g" -e "s|@KEY@|$pki/server-ecdsa.key|g" \
  bench/nginx.conf.in >"$sandbox/nginx/nginx.conf"
nginx -p "$sandbox/nginx" -c "$sandbox/nginx/nginx.conf" -e "$sandbox/nginx/error.log" &
nginx_pid=$!
base=https://127.0.0.1:$port
base_h1=https://127.0.0.1:$port_h1
no_length=$base_h1/no-length
for _ in $(seq 50); do
  curl -sf --cacert "$pki/ca.pem" -o /dev/null -r 0-0 "$base/small/keelhub-latest.firmware" && break
  sleep 0.1
done
# The response head as libcurl sees it when it asks for HTTP/2 like the tool,
# with the protocol it got and the body's size at the end.
head_of() {
  curl -sS --fail --cacert "$pki/ca.pem" --http2 -o /dev/null -D - \
    -w 'version: %{http_version}\nreceived: %{size_download}\n' "$1"
}
with_length_head=$(head_of "$base/small/keelhub-latest.firmware")
no_length_head=$(head_of "$no_length/small/keelhub-latest.firmware")
grep -qx 'version: 2' <<<"$with_length_head" || { echo "bench: nginx does not answer over HTTP/2" >&2; exit 1; }
for head in "$with_length_head" "$no_length_head"; do
  grep -qx "received: $((small_kib * 1024))" <<<"$head" || { echo "bench: nginx sent a wrong body" >&2; exit 1; }
done
grep -qi '^content-length:' <<<"$with_length_head" || { echo "bench: nginx sends no Content-Length" >&2; exit 1; }
if grep -qi '^content-length:' <<<"$no_length_head"; then
  echo "bench: nginx sends a Content-Length under /no-length/" >&2
  exit 1
fi
head_of "$base_h1/small/keelhub-latest.firmware" | grep -qx 'version: 1.1' ||
  { echo "bench: nginx's second port does not answer over HTTP/1.1" >&2; exit 1; }

# --- measuring -----------------------------------------------------------------
# Runs "$@" once and sets wall_us (from the clock around the command),
# peak_kib and cpu_ms (user and system time, its children's included, from
# time(1)). Whatever the last run left dirty is flushed first, so each run
# pays for its own writes.
measure() {
  sync
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%M %U %S' -o "$sandbox/time.out" "$@" >/dev/null 2>"$sandbox/last.err" || {
    echo "bench: failed: $*" >&2
    cat "$sandbox/last.err" >&2
    exit 1
  }
  end=$(date +%s%N)
  wall_us=$(((end - start) / 1000))
  read -r peak_kib cpu_ms < <(tail -n 1 "$sandbox/time.out" | awk '{printf "%d %d\n", $1, ($2 + $3) * 1000}')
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
# The floors: the download alone, the disk write alone (the body is in the
# page cache, nginx has just sent it) and both at once, as two processes.
cat >"$sandbox/network-alone" <<SH
#!/bin/sh
curl -sS --fail --cacert '$pki/ca.pem' -o /dev/null "\$1"
SH
cat >"$sandbox/disk-alone" <<SH
#!/bin/sh
cat '$big' >"\$1" && sync "\$1"
SH
cat >"$sandbox/both-at-once" <<SH
#!/bin/sh
'$sandbox/network-alone' "\$1" &
download=\$!
'$sandbox/disk-alone' "\$2" || exit 1
wait "\$download"
SH
chmod 755 "$sandbox/curl-and-sync" "$sandbox/six-curls" "$sandbox/network-alone" "$sandbox/disk-alone" \
  "$sandbox/both-at-once"

# One update of mosaic-warmer from base URL $1.
install_once() {
  measure env PATH="$stubs:$PATH" BRIGHTLOOM_BIN_DIR="$bin" LUMBRA_FIRMWARE_BASE_URL="$1" \
    "$tool" --binary mosaic-warmer
}
# Empties both output folders; in the case "old", puts the old binary at the
# path about to be written. An installed binary is on the disk, not waiting in
# the page cache to be written back while the next run downloads.
prepare() { # case [path]
  rm -f "$bin"/* "$out"/*
  if [ "$1" = old ]; then cp "$old" "$2" && sync "$2"; fi
}
check_installed() { # firmware
  cmp -s "$1" "$bin/mosaic-warmer" || { echo "bench: installed binary differs from the firmware" >&2; exit 1; }
}
big_tool() { # case
  prepare "$1" "$bin/mosaic-warmer"
  install_once "$base/Lumbra/"
  check_installed "$big"
  echo "$wall_us" >>"$sandbox/big-$1-tool"
  echo "$cpu_ms" >>"$sandbox/cpu-$1-tool"
}
big_curl() { # case
  prepare "$1" "$out/F"
  measure "$sandbox/curl-and-sync" "$base/Lumbra/mosaic-warmer-latest.firmware" "$out/F"
  echo "$wall_us" >>"$sandbox/big-$1-curl"
  echo "$cpu_ms" >>"$sandbox/cpu-$1-curl"
}
# The floors write into the bin dir, where the tool writes.
floor() { # name script [base-url]
  prepare none
  if [ -n "${3:-}" ]; then
    measure "$sandbox/$2" "$3/Lumbra/mosaic-warmer-latest.firmware" "$bin/F"
  else
    measure "$sandbox/$2" "$bin/F"
  fi
  echo "$wall_us" >>"$sandbox/floor-$1"
}
tool_h1() {
  prepare none
  install_once "$base_h1/Lumbra/"
  check_installed "$big"
  echo "$wall_us" >>"$sandbox/big-h1-tool"
}
# Everything timed against the tool's 256 MiB run, in the order of a round.
steps=("big_curl none" "big_tool none" "big_curl old" "big_tool old" "floor network-h2 network-alone $base"
  "floor disk disk-alone" "floor both-h2 both-at-once $base" "tool_h1" "floor network-h1 network-alone $base_h1"
  "floor both-h1 both-at-once $base_h1")

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench: ${size_mib} MiB download and install and its floors, $runs rounds..." >&2
for round in $(seq "$runs"); do
  # The order reverses every round, so that no step always meets a page
  # cache or a journal the one before has just filled.
  for i in "${!steps[@]}"; do
    if [ $((round % 2)) = 0 ]; then step=${steps[$((${#steps[@]} - 1 - i))]}; else step=${steps[$i]}; fi
    # shellcheck disable=SC2086 # a step is a function and its words
    $step
  done
done

# Peak memory needs one run per body: it does not vary like the time does.
echo "bench: peak memory, ${size_mib} MiB and ${huge_mib} MiB, with and without a Content-Length..." >&2
peak_rss() { # firmware base-url
  prepare none
  install_once "$2"
  check_installed "$1"
  rm -f "$bin"/*
}
peak_rss "$big" "$base/Lumbra/"
rss_big_length=$peak_kib
peak_rss "$big" "$no_length/Lumbra/"
rss_big_no_length=$peak_kib
huge=$www/huge/mosaic-warmer-latest.firmware
# Copies of the big body: random enough, and far quicker than /dev/urandom.
# head may stop cat early, which pipefail would count as a failure; the size
# check below is what matters.
for _ in $(seq $(((huge_bytes + size_bytes - 1) / size_bytes))); do cat "$big"; done |
  head -c "$huge_bytes" >"$huge" || true
[ "$(stat -c %s "$huge")" = "$huge_bytes" ] || { echo "bench: could not write $huge" >&2; exit 1; }
chmod a+r "$huge"
peak_rss "$huge" "$base/huge/"
rss_huge_length=$peak_kib
peak_rss "$huge" "$no_length/huge/"
rss_huge_no_length=$peak_kib
rm -f "$huge"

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
libs=$root/build-bench/one-root/tools/lumbra-edge-updater/src
# shellcheck disable=SC2046 # pkg-config's flags are meant to split
c++ -O2 -std=c++20 -Itools/lumbra-edge-updater/src bench/trust_store_cost.cpp \
  "$libs/net/liblumbra_net.a" "$libs/url/liblumbra_url.a" "$libs/base/liblumbra_base.a" \
  $(pkg-config --cflags --libs libcurl libssl libcrypto) -o "$sandbox/trust_store_cost"
cat "$root/build-bench/public-roots"/* >"$sandbox/public-roots.pem"
store_costs=$("$sandbox/trust_store_cost" "$pki/ca.pem" "$sandbox/public-roots.pem" \
  "$base/small/keelhub-latest.firmware" "$store_runs")
read -r store_cost_ms blob_cost_ms <<<"$store_costs"

strip -o "$sandbox/stripped" "$tool_public"
stripped=$(stat -c %s "$sandbox/stripped")
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- report --------------------------------------------------------------------
rss_goal_kib=$((16 * 1024))
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
row() { printf '%-60s %-11s %-17s %-7s %-10s %s\n' "$@"; }
big_row() { # case label
  local tool_us curl_us
  tool_us=$(median <"$sandbox/big-$1-tool")
  curl_us=$(median <"$sandbox/big-$1-curl")
  row "$2" "$(us_to_s "$tool_us")" "$(us_to_s "$curl_us")" "$(ratio "$tool_us" "$curl_us")" "<= 0.90x" \
    "$(verdict "$(awk -v a="$tool_us" -v b="$curl_us" 'BEGIN {print (a <= 0.90 * b)}')")"
}
floor_row() { # floor tool-file label goal
  local tool_us floor_us
  tool_us=$(median <"$sandbox/$2")
  floor_us=$(median <"$sandbox/floor-$1")
  row "$3" "$(us_to_s "$tool_us")" "$(us_to_s "$floor_us")" "$(ratio "$tool_us" "$floor_us")" "${4:+<= ${4}x}" \
    "${4:+$(verdict "$(awk -v a="$tool_us" -v b="$floor_us" -v g="${4:-0}" 'BEGIN {print (a <= g * b)}')")}"
}
cpu_row() {
  local tool_ms curl_ms
  tool_ms=$(median <"$sandbox/cpu-none-tool")
  curl_ms=$(median <"$sandbox/cpu-none-curl")
  row "CPU time (user+system), ${size_mib} MiB, vs curl+sync" "${tool_ms} ms" "${curl_ms} ms" \
    "$(ratio "$tool_ms" "$curl_ms")" "<= 0.80x" "$(verdict "$(awk -v a="$tool_ms" -v b="$curl_ms" 'BEGIN {print (a <= 0.80 * b)}')")"
}
rss_row() { # kib body-mib label
  row "$3" "$(($1 / 1024)) MiB" "$2 MiB body" "$(ratio "$1" "$(($2 * 1024))")" "<= 16 MiB" \
    "$(verdict "$(($1 <= rss_goal_kib))")"
}
echo
echo "lumbra-edge-updater benchmark: $(uname -m), ${cpu:-unknown CPU}, $(nproc) cores, Linux $(uname -r)," \
  "bin dir on $(findmnt -no FSTYPE -T "$bin" 2>/dev/null || echo '?')"
echo "$(nginx -v 2>&1 | sed 's/^nginx version: //') over HTTP/2 (and HTTP/1.1 where named) on loopback," \
  "$(curl --version | head -n 1 | cut -d' ' -f1-2)," \
  "median of $runs interleaved runs ($store_runs for the trust store)"
echo "load average (1, 5, 15 min): $load_before at the start, $load_after at the end"
[ "$runs" -ge 7 ] || echo "fewer than 7 runs: the timings below are a sketch, not a verdict"
echo
row "measure" "tool" "reference" "ratio" "goal" "result"
big_row none "${size_mib} MiB download+install, no installed file, vs curl+sync"
big_row old "${size_mib} MiB download+install over an old binary, vs curl+sync"
cpu_row
floor_row network-h2 big-none-tool "${size_mib} MiB, HTTP/2, vs the download alone"
floor_row disk big-none-tool "${size_mib} MiB, HTTP/2, vs the disk write alone"
floor_row both-h2 big-none-tool "${size_mib} MiB, HTTP/2, vs both at once" 1.15
floor_row network-h1 big-h1-tool "${size_mib} MiB, HTTP/1.1, vs the download alone"
floor_row both-h1 big-h1-tool "${size_mib} MiB, HTTP/1.1, vs both at once" 1.25
rss_row "$rss_big_length" "$size_mib" "peak RSS, ${size_mib} MiB body with Content-Length"
rss_row "$rss_big_no_length" "$size_mib" "peak RSS, ${size_mib} MiB body without Content-Length"
rss_row "$rss_huge_length" "$huge_mib" "peak RSS, ${huge_mib} MiB body with Content-Length"
rss_row "$rss_huge_no_length" "$huge_mib" "peak RSS, ${huge_mib} MiB body without Content-Length"
row "--all, six ${small_kib} KiB objects vs six curls" \
  "$(us_to_s "$all_tool")" "$(us_to_s "$all_curl")" "$(ratio "$all_tool" "$all_curl")" "< 1.00x" \
  "$(verdict "$((all_tool < all_curl))")"
row "trust store, $public_root_count roots, per download (CPU)" \
  "${store_cost_ms} ms" "${blob_cost_ms} ms (PEM)" "$(ratio "$store_cost_ms" "$blob_cost_ms")" "< 10 ms" \
  "$(verdict "$(awk -v ms="$store_cost_ms" 'BEGIN {print (ms < 10)}')")"
row "stripped binary as packaged, public roots" \
  "$((stripped / 1024)) KiB" "" "" "< 576 KiB" "$(verdict "$((stripped < 576 * 1024))")"
echo
echo "curl+sync is curl -o F && sync F; over an old binary, the installed file and F hold ${size_mib} MiB before the run."
echo "the floors: the download alone is curl -o /dev/null; the disk write alone is cat of the page-cached body"
echo "into the bin dir's file system, then sync; both at once runs the two as two processes."
echo "every run, in seconds (the machine's other load shows here):"
echo "  ${size_mib} MiB, no installed file, tool:   $(spread "$sandbox/big-none-tool")"
echo "  ${size_mib} MiB, no installed file, curl:   $(spread "$sandbox/big-none-curl")"
echo "  ${size_mib} MiB, over an old binary, tool:  $(spread "$sandbox/big-old-tool")"
echo "  ${size_mib} MiB, over an old binary, curl:  $(spread "$sandbox/big-old-curl")"
echo "  ${size_mib} MiB, HTTP/1.1, tool:            $(spread "$sandbox/big-h1-tool")"
for floor in network-h2 disk both-h2 network-h1 both-h1; do
  printf '  floor %-33s %s\n' "$floor:" "$(spread "$sandbox/floor-$floor")"
done
echo "  --all, tool: $(spread "$sandbox/all-tool")"
echo "  six curls:   $(spread "$sandbox/all-curl")"
