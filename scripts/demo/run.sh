#!/usr/bin/env bash
# Installs, builds and runs lumbra-edge-updater end to end against a local
# sandbox: an HTTPS firmware server on loopback (with its own CA, compiled in
# as the only trusted root) and a bin dir of six small service binaries.
#
# As root, with systemd-container installed (scripts/setup/install-deps.sh does
# that), the device is a real systemd booted in a throw-away container
# (tools/lumbra-edge-updater/tests/harness/systemd/systemd-container.sh): real units are stopped and started, and
# keelhub is replaced by its transient systemd job. Otherwise, or with
# LUMBRA_DEMO_STANDINS=1, the tests' stand-ins for systemctl and systemd-run
# record what they are asked to do, and keelhub's job runs against them.
set -euo pipefail
cd "$(dirname "$0")/../.."
project=$PWD

bash scripts/setup/install-deps.sh

sandbox=$(mktemp -d)
server_pid=
container=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$container" ] && bash "$project/tools/lumbra-edge-updater/tests/harness/systemd/systemd-container.sh" stop "$container" || true
  # keelhub as the stand-in systemd left it running.
  local keelhub
  [ -f "$sandbox/systemd.log.unit" ] && read -r _ _ keelhub _ <"$sandbox/systemd.log.unit" &&
    [ "$keelhub" != 0 ] && kill "$keelhub" 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

echo "== Sandbox in $sandbox"
bash tools/lumbra-edge-updater/tests/harness/make-test-pki.sh "$sandbox/pki" >/dev/null

# keelhub's job lets a new build settle for 30 s in the shipped tool; the demo
# builds it with a shorter settling time so that it stays quick, and with its
# trial records in the sandbox.
settling=8
echo "== Building the tool with the sandbox CA as its only trusted root (keelhub settles for ${settling} s)"
cmake -S . -B build-demo -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
  -DLUMBRA_TRUSTED_ROOTS="$sandbox/pki/ca.pem" -DLUMBRA_KEELHUB_SETTLING_SECONDS="$settling" \
  -DLUMBRA_KEELHUB_TRIAL_DIR="$sandbox/trials" >/dev/null
cmake --build build-demo >/dev/null
cmake --install build-demo --prefix "$sandbox/prefix" >/dev/null
tool="$sandbox/prefix/bin/lumbra-edge-updater"

# The six targets and their units come from the tool's own table, printed by
# lumbra-target-table (built beside the tool, not installed), so that the
# demo cannot drift from it: a line a target, its name, its unit or "-", and
# whether keelhub's job replaces it.
table_program=build-demo/tools/lumbra-edge-updater/src/targets/lumbra-target-table
binaries=() units=() unit_binaries=()
if table=$("$table_program"); then
  while IFS=$'\t' read -r name unit _; do
    binaries+=("$name")
    if [ "$unit" != - ]; then
      units+=("$unit")
      unit_binaries+=("$name")
    fi
  done <<<"$table"
fi
if [ ${#binaries[@]} -eq 0 ] || [ ${#units[@]} -eq 0 ]; then
  echo "demo.sh: cannot read the targets from $table_program" >&2
  exit 1
fi

# Each binary says which version it is; with --serve it then runs as a
# service until it is stopped.
echo "== Generating ELF firmware for all six binaries"
mkdir -p "$sandbox/www/Lumbra"
for name in "${binaries[@]}"; do
  for version in 1 2; do
    printf '#include <stdio.h>\n#include <string.h>\n#include <unistd.h>\n
int main(int argc, char **argv) {
  printf("%%s version %%s\\n", "%s", "%s");
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "--serve") == 0) pause();
  return 0;
}\n' "$name" "$version" >"$sandbox/$name.c"
    cc -O2 -o "$sandbox/$name.v$version" "$sandbox/$name.c"
  done
  cp "$sandbox/$name.v2" "$sandbox/www/Lumbra/$name-latest.firmware"
done

python3 scripts/demo/firmware_server.py "$sandbox/www" "$sandbox/pki/server-ecdsa.pem" \
  "$sandbox/pki/server-ecdsa.key" >"$sandbox/port" 2>"$sandbox/server.log" &
server_pid=$!
for _ in $(seq 50); do [ -s "$sandbox/port" ] && break; sleep 0.1; done
port=$(cat "$sandbox/port")
base_url="https://127.0.0.1:$port/Lumbra/"

# ---- On a real systemd ------------------------------------------------------

inside() { bash "$project/tools/lumbra-edge-updater/tests/harness/systemd/systemd-container.sh" exec "$container" "$@"; }

# The tool runs inside with a clean environment, as a service would start it.
run_tool_inside() {
  inside env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LUMBRA_FIRMWARE_BASE_URL="$base_url" "$@"
}

show_units() {
  local unit
  for unit in "${units[@]}"; do
    printf '  %-24s %-8s main PID %s\n' "$unit" "$(inside systemctl is-active "$unit" || true)" \
      "$(inside systemctl show -p MainPID --value "$unit")"
  done
}

# Waits until keelhub's transient jobs (run-*.service) have all finished, and
# shows them.
await_keelhub_job() {
  local running
  echo "   keelhub's job waits 2 s, takes the bin dir, moves the new binary into place, restarts keelhub"
  echo "   and checks that it stays up on that same start for ${settling} s"
  # The job's 2 s wait, keelhub's stop and start, the settling time and the
  # bin dir's flushes, which a busy disk can make slow.
  local started=$SECONDS
  while [ $((SECONDS - started)) -lt 300 ]; do
    # A job that has ended stays "exited" or "failed"; a queued one may not
    # have started yet.
    running=$(inside systemctl list-units --all --plain --no-legend 'run-*.service' |
      awk '$1 ~ /^run-.*\.service$/ && $4 != "exited" && $4 != "failed"')
    [ -z "$running" ] && break
    sleep 0.2
  done
  echo "   (it ended $((SECONDS - started)) s after the run)"
  # The job's unit is described by its whole command line, the script
  # included, over many lines: it is shown by its state and its journal,
  # from the lines that name a unit.
  local job
  for job in $(inside systemctl list-units --all --plain --no-legend 'run-*.service' | awk '$1 ~ /^run-.*\.service$/ {print $1}'); do
    echo "   $job: $(inside systemctl show -p ActiveState -p Result -p ExecMainStatus "$job" | paste -sd ' ')"
    inside journalctl --no-pager -o cat -u "$job" | grep '^keelhub self-update:' | sed 's/^/     /' || true
  done
}

demo_on_real_systemd() {
  container=$(mktemp -d /var/tmp/lumbra-demo-XXXXXX)
  echo "== Booting a real systemd in a container (the host's root below, every write to a tmpfs)"
  bash tools/lumbra-edge-updater/tests/harness/systemd/systemd-container.sh start "$container"
  local device="$container/root" i
  install -D -m 755 "$tool" "$device/opt/lumbra-demo/lumbra-edge-updater"
  mkdir -p "$device/data/brightloom/bin"
  for name in "${binaries[@]}"; do install -m 755 "$sandbox/$name.v1" "$device/data/brightloom/bin/$name"; done
  for i in "${!units[@]}"; do
    printf '[Unit]\nDescription=Lumbra demo %s\n\n[Service]\nExecStart=/data/brightloom/bin/%s --serve\n' \
      "${unit_binaries[$i]}" "${unit_binaries[$i]}" >"$device/etc/systemd/system/${units[$i]}"
  done
  inside systemctl daemon-reload
  inside systemctl start "${units[@]}"

  echo
  echo "== The device's units, running version 1"
  show_units

  echo
  echo "== lumbra-edge-updater --all inside the container (human progress)"
  run_tool_inside /opt/lumbra-demo/lumbra-edge-updater --all
  await_keelhub_job

  echo
  echo "== lumbra-edge-updater --binary mosaic-host,keelhub (JSON Lines, as keelhub reads it)"
  run_tool_inside LUMBRA_EDGE_UPDATER_PROGRESS_JSONL=1 /opt/lumbra-demo/lumbra-edge-updater \
    --binary mosaic-host,keelhub
  await_keelhub_job

  echo
  echo "== A failure: a firmware object that is not there"
  run_tool_inside /opt/lumbra-demo/lumbra-edge-updater --binary mosaic-host \
    --base-url "https://127.0.0.1:$port/missing/" && exit 1 || echo "(exit status $?)"

  echo
  echo "== The units now (new main PIDs: each was stopped and started again)"
  show_units

  echo
  echo "== What systemd did, from its journal (each service prints its version when it starts)"
  local unit unit_options=()
  for unit in "${units[@]}"; do unit_options+=(-u "$unit"); done
  inside journalctl --no-pager --boot -o short-monotonic "${unit_options[@]}" -u 'run-*.service' |
    sed 's/^/  /' || true

  echo
  echo "== Bin dir after (the staged files are gone; every binary is the new one, mode 0755)"
  ls -l "$device/data/brightloom/bin"
  for name in "${binaries[@]}"; do "$device/data/brightloom/bin/$name"; done
}

# ---- With stand-ins ---------------------------------------------------------

demo_with_standins() {
  mkdir -p "$sandbox/bin" "$sandbox/standins"
  for name in "${binaries[@]}"; do install -m 755 "$sandbox/$name.v1" "$sandbox/bin/$name"; done
  export BRIGHTLOOM_BIN_DIR="$sandbox/bin"
  export LUMBRA_FIRMWARE_BASE_URL="$base_url"
  # The tests' stand-ins (tools/lumbra-edge-updater/tests/harness/standins):
  # one call log for the tool's calls and its job's; the stand-in systemd
  # runs keelhub's installed binary as its main process.
  local standins=$project/tools/lumbra-edge-updater/tests/harness/standins
  for name in calls.sh systemctl systemd-run sleep; do ln -s "$standins/$name" "$sandbox/standins/$name"; done
  ln -s "$standins/systemctl" "$sandbox/standins/busctl"
  export LUMBRA_STANDIN_LOG="$sandbox/systemd.log" LUMBRA_STANDIN_EXEC_START="$sandbox/bin/keelhub" \
    LUMBRA_STANDIN_EXEC_ARGUMENT=--serve
  with_standins() { PATH="$sandbox/standins:$PATH" "$@"; }
  # The calls to systemctl and systemd-run in the call log, one a line
  # (keelhub's job script by its first line).
  show_calls() {
    local fields word line i=0
    mapfile -d '' -t fields <"$LUMBRA_STANDIN_LOG"
    while [ "$i" -lt "${#fields[@]}" ]; do
      line=
      for word in "${fields[@]:i+1:fields[i]+1}"; do
        [[ $word == *$'\n'* ]] && word="'${word%%$'\n'*} ...'"
        line+=${line:+ }$word
      done
      [[ $line == systemctl\ * || $line == systemd-run\ * ]] && echo "$line"
      i=$((i + fields[i] + 2))
    done
  }
  # keelhub's job, queued by the systemd-run stand-in, runs as systemd would
  # run it, once the tool has ended and let go of the bin dir.
  run_queued_jobs() {
    local fields job status=0
    [ -s "$LUMBRA_STANDIN_LOG.jobs" ] || return 0
    mapfile -d '' -t fields <"$LUMBRA_STANDIN_LOG.jobs"
    rm "$LUMBRA_STANDIN_LOG.jobs"
    while [ "${#fields[@]}" -gt 0 ]; do
      job=("${fields[@]:1:fields[0]+1}")
      fields=("${fields[@]:fields[0]+2}")
      (cd / && with_standins setsid "${job[@]}" </dev/null >>"$sandbox/jobs.log" 2>&1) || status=$?
    done
    echo "   keelhub's job has run (exit status $status): $(show_calls | tail -n 1)"
  }

  echo "== Bin dir before"
  ls -l "$sandbox/bin"

  echo
  echo "== lumbra-edge-updater --all (human progress)"
  with_standins "$tool" --all
  run_queued_jobs

  echo
  echo "== lumbra-edge-updater --binary mosaic-host,keelhub (JSON Lines, as keelhub reads it)"
  LUMBRA_EDGE_UPDATER_PROGRESS_JSONL=1 with_standins "$tool" --binary mosaic-host,keelhub
  run_queued_jobs

  echo
  echo "== A failure: a firmware object that is not there"
  with_standins "$tool" --binary mosaic-host --base-url "https://127.0.0.1:$port/missing/" && exit 1 ||
    echo "(exit status $?)"

  echo
  echo "== Bin dir after (the staged files are gone; every binary is the new one, mode 0755)"
  ls -l "$sandbox/bin"
  for name in "${binaries[@]}"; do "$sandbox/bin/$name"; done

  echo
  echo "== What the systemd stand-ins were asked to do"
  show_calls
}

if [ "${LUMBRA_DEMO_STANDINS:-}" = 1 ]; then
  echo "== LUMBRA_DEMO_STANDINS=1: stand-ins for systemctl and systemd-run instead of a real systemd"
  demo_with_standins
elif reason=$(bash tools/lumbra-edge-updater/tests/harness/systemd/systemd-container.sh check); then
  demo_on_real_systemd
else
  echo "== No real systemd container here ($reason):"
  echo "   falling back to stand-ins for systemctl and systemd-run that record what they are asked to do"
  demo_with_standins
fi
