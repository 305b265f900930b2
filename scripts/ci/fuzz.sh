#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan) and runs each one
# for a bounded time from its seed corpus in fuzz/corpus/<target>/. New
# inputs go to a scratch corpus, so the kept seeds only change by hand.
# A crash leaves its reproducer in <build>/fuzz-artifacts/ and fails the run.
# Usage: scripts/ci/fuzz.sh [build dir]   (default: build-fuzz)
#   LUMBRA_FUZZ_SECONDS  time per target (default 20)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build-fuzz}
seconds=${LUMBRA_FUZZ_SECONDS:-20}
targets=(fuzz_command_line fuzz_targets fuzz_url fuzz_progress_event)

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMBRA_FUZZ=ON -DBUILD_TESTING=OFF -DLUMBRA_WERROR=ON >/dev/null
cmake --build "$build" -j "${LUMBRA_JOBS:-2}" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/fuzz-artifacts"

# The URL parser also starts from the web-platform-tests inputs that the URL
# tests read: each URL, and each host of toascii.json in an https URL.
wpt=tools/lumbra-edge-updater/src/url/testdata/wpt-url
mkdir "$scratch/wpt-url"
python3 - "$wpt" "$scratch/wpt-url" <<'PY'
import json, sys
def inputs(name):
    cases = json.load(open(f"{sys.argv[1]}/{name}", encoding="utf-8"))
    return {c["input"] for c in cases if isinstance(c, dict) and "input" in c}
urls = inputs("urltestdata.json") | {f"https://{host}/x" for host in inputs("toascii.json")}
for i, text in enumerate(sorted(urls)):
    open(f"{sys.argv[2]}/{i}", "wb").write(text.encode("utf-8", "surrogatepass"))
PY
extra_url_seeds=("$scratch/wpt-url")

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
not_run=()
for target in "${targets[@]}"; do
  mkdir "$scratch/$target"
  seeds=("fuzz/corpus/$target")
  [ "$target" = fuzz_url ] && seeds+=("${extra_url_seeds[@]}")
  echo "== $target (${seconds}s)"
  # A target without seeds would start from nothing and still pass: fail.
  for folder in "${seeds[@]}"; do
    [ -n "$(ls -A "$folder" 2>/dev/null)" ] || {
      echo "fuzz.sh: $target has no seeds in $folder" >&2
      not_run+=("$target")
      continue 2
    }
  done
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" \
      "$scratch/$target" "${seeds[@]}" 2>"$scratch/$target.log"; then
    tail -n 40 "$scratch/$target.log"
    failed+=("$target")
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$scratch/$target.log" || true
  # Every seed must have been read, and inputs run beyond them.
  units=$(awk '/^stat::number_of_executed_units/ { print $2 }' "$scratch/$target.log")
  seed_count=$(find "${seeds[@]}" -type f | wc -l)
  if [ -z "$units" ] || [ "$units" -le "$seed_count" ]; then
    echo "fuzz.sh: $target ran ${units:-no} inputs, not more than its $seed_count seeds" >&2
    not_run+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (reproducers in $build/fuzz-artifacts/)" >&2
  exit 1
fi
if [ ${#not_run[@]} -gt 0 ]; then
  echo "fuzzing did not run: ${not_run[*]}" >&2
  exit 1
fi
echo "fuzzing: no faults in ${#targets[@]} targets"
