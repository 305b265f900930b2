#!/bin/bash
# Runs on the emulated device once it has booted (lumbra-device-check.service):
# has keelhub update the device through the installed package, records what
# the units, the bin dir and keelhub's records say after each scenario, then
# removes the package, hands everything back on the results disk and powers
# the device off. The host's test judges the records.
#
# The test boots the device three times on the same disk; the first stage
# names the boot in /run/lumbra-device-boot (1, 2 or 3). Scenarios, in
# order, each on the device as the last one left it:
# boot 1
#   all      keelhub runs `lumbra-edge-updater --all` with the default
#            base URL (the package's default host is the test's server)
#   broken   keelhub runs `--binary keelhub` against a keelhub that cannot
#            start; its job must keep the running build
#   cut-during  keelhub runs `--binary keelhub` against its old build; 5 s
#            into its job's settling the power is cut (results written
#            first, straight to the results disk, then an immediate reset,
#            which QEMU, run with -no-reboot, ends on at once)
# boot 2
#   after-cut-during  what the boot's trial recovery left
#   cut-after   the same update again, and the power cut once its job has
#            ended
# boot 3
#   after-cut-after   what that boot found
#   clock-forward, clock-back  keelhub updated to its new, then its old
#            build, with the guest's clock stepped by +1 h, then -1 h, 3 s
#            into the job's settling
#   removal  the manual page, then `apt-get remove` of the package
set -uo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
# Durations go by the time since the boot: the wall clock may be set meanwhile.
uptime_now() { cut -d ' ' -f 1 /proc/uptime; }
started=$(uptime_now)
boot=$(cat /run/lumbra-device-boot 2>/dev/null || echo 1)
out=/run/lumbra-out
state=/var/lib/lumbra-device
bin_dir=/data/brightloom/bin
binaries=(keelhub lumbra-finder lumbra-waygate-daemon mosaic-host mosaic-warmer path-planner)
units=(keelhub.service lumbra-finder.service lumbra-waygate.service mosaic-host.service)
# Where the host's firmware server answers (the test VM's forwarded port 443).
host=10.0.2.100
address=10.0.2.15
mkdir -p "$out"

say() { echo "lumbra-device: $*"; }

# The results disk carries "results" as its serial number.
results_disk() {
  local block
  for block in /sys/block/vd*; do
    [ "$(cat "$block/serial" 2>/dev/null)" = results ] && echo "/dev/${block##*/}"
  done
}

# The results, straight to the results disk and flushed there only: a
# power cut that follows must find the device's own disk as the device left
# it.
write_results() {
  local status=$1 ended disk
  ended=$(uptime_now)
  journalctl -b --no-pager -o short-monotonic >"$out/journal" 2>&1
  printf 'script_status=%s\nboot_seconds=%s\nscript_seconds=%s\n' "$status" "$started" \
    "$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')" >"$out/vm-status"
  disk=$(results_disk)
  if ! tar -c -f "$disk" -C "$out" . || ! sync "$disk"; then say "cannot write the results"; fi
}

finish() {
  write_results "$1"
  sync
  systemctl poweroff --force --force
}

# A power cut: the machine resets at once, nothing synced or unmounted.
cut_power() {
  write_results "$1"
  echo b >/proc/sysrq-trigger
  sleep 60
}

# Waits up to $1 seconds, by the time since the boot (the scenarios step
# the wall clock), for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline
  deadline=$(($(cut -d . -f 1 /proc/uptime) + seconds))
  until "$@"; do
    [ "$(cut -d . -f 1 /proc/uptime)" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# keelhub's self-update job: a transient unit systemd-run queued, which
# stays loaded once its script has ended (active, exited, or failed). It has
# settled once no such unit is starting or running its script.
# Only the lines that name a unit are the units' (systemctl's own notes
# follow them).
job_units() { # prints "UNIT LOAD ACTIVE SUB" of each
  systemctl list-units --all --no-legend --plain --full 'run-*.service' | awk '$1 ~ /^run-.*\.service$/ { print $1, $2, $3, $4 }'
}
job_running() {
  job_units | awk '$3 ~ /^(activating|deactivating|reloading)$/ || $4 == "running" { found = 1 } END { exit !found }'
}
no_job_running() { ! job_running; }

# What the device looks like: each unit's state, each binary's build.
record_device() { # DIR
  local dir=$1 unit binary
  mkdir -p "$dir"
  for unit in "${units[@]}"; do
    systemctl show -p ActiveState -p SubState -p StatusText -p NRestarts "$unit" >"$dir/$unit" 2>&1
  done
  for binary in "${binaries[@]}"; do
    "$bin_dir/$binary" --build >"$dir/$binary.build" 2>&1 || echo "status $?" >>"$dir/$binary.build"
  done
  ls -A "$bin_dir" >"$dir/bin-dir"
  ls -A /var/lib/lumbra-edge-updater >"$dir/trial-records" 2>&1
  systemctl show -p ActiveState -p Result -p ExecMainStatus lumbra-edge-updater-trial.service >"$dir/trial-unit" 2>&1
  job_units >"$dir/jobs"
  local job
  while read -r job _; do
    systemctl show -p Result -p ActiveState -p ExecMainStatus -p ExecMainStartTimestampMonotonic \
      -p ExecMainExitTimestampMonotonic "$job" >"$dir/job-$job" 2>&1
  done <"$dir/jobs"
}

# Hands keelhub a request to run the installed tool with these arguments.
request() { # NAME ARG...
  local name=$1 arg
  shift
  say "scenario $name: lumbra-edge-updater $*"
  {
    echo "id $name"
    echo "program /usr/bin/lumbra-edge-updater"
    for arg in "$@"; do echo "arg $arg"; done
  } >"$state/request.part"
  mv "$state/request.part" "$state/request"
}

# keelhub's job is trying the build $1: keelhub runs it, the job goes on.
trying() {
  job_running && systemctl is-active --quiet keelhub.service && [ "$("$bin_dir/keelhub" --build 2>&1)" = "$1" ]
}

# Waits until keelhub's job has been trying the build $2 for $3 seconds.
into_settling() { # NAME BUILD SECONDS
  if wait_for 300 trying "$2"; then
    sleep "$3"
    uptime_now >"$out/$1.into-settling"
  else
    say "scenario $1: keelhub's job never tried the $2 build"
  fi
}

# Hands keelhub a request to run the installed tool with these arguments and
# waits for keelhub's record of its end, then for keelhub's job to settle.
run_scenario() { # NAME ARG...
  local begun
  begun=$(uptime_now)
  request "$@"
  settle "$1" "$begun"
}

settle() { # NAME BEGUN
  local name=$1 begun=$2
  wait_for 600 test -e "$state/$name.end" || say "scenario $name: keelhub recorded no end"
  # The job is queued before the tool ends; it settles once the new keelhub
  # has stayed up for the settling time.
  wait_for 300 no_job_running || say "scenario $name: keelhub's job did not settle"
  awk -v a="$begun" -v b="$(uptime_now)" 'BEGIN { printf "%.1f", b - a }' >"$out/$name.seconds"
  mkdir -p "$out/$name"
  cp "$state/$name".* "$out/$name/" 2>/dev/null
  record_device "$out/$name/device"
}

# The package's files before its removal, then which of them are left.
remove_package() {
  dpkg-query -L lumbra-edge-updater >"$out/removal/files" 2>&1
  MANPAGER=cat MANWIDTH=80 man lumbra-edge-updater >"$out/removal/man" 2>"$out/removal/man.stderr"
  echo "$?" >"$out/removal/man.status"
  apt-get remove -y lumbra-edge-updater >"$out/removal/apt" 2>&1
  echo "$?" >"$out/removal/apt.status"
  local path
  while IFS= read -r path; do
    # A folder of the system (/usr/bin) stays; one the package brought is
    # gone with its last file.
    if [ -e "$path" ] && { [ ! -d "$path" ] || [[ $path == */lumbra-edge-updater ]]; }; then echo "$path"; fi
  done <"$out/removal/files" >"$out/removal/left"
  dpkg-query -W -f '${db:Status-Abbrev}\n' lumbra-edge-updater >"$out/removal/status" 2>&1
  return 0
}

# The first stage gave eth0 its address; should udev have renamed the card
# since, the address is given to whatever card there is.
bring_up_network() {
  ip -o addr show | grep -q " $address/" && return
  local card
  card=$(ip -o link show | awk -F': ' '$2 != "lo" { print $2; exit }')
  ip addr add "$address/24" dev "$card" && ip link set "$card" up
}

main() {
  mkdir -p "$out/boot" "$out/removal"
  bring_up_network
  ip -o addr show >"$out/boot/addresses" 2>&1
  wait_for 120 systemctl is-active --quiet "${units[@]}" || say "not every unit came up"
  record_device "$out/boot/device"
  cat /proc/1/comm >"$out/boot/pid1"
  systemctl --failed --no-legend --plain >"$out/boot/failed-units" 2>&1
  dpkg-query -W -f '${Version} ${Architecture}\n' lumbra-edge-updater >"$out/boot/package" 2>&1

  case $boot in
    1)
      run_scenario all --all
      run_scenario broken --binary keelhub --base-url "https://$host/files/broken/"
      request cut-during --binary keelhub --base-url "https://$host/files/old/"
      into_settling cut-during old 5
      return 100
      ;;
    2)
      record_device "$out/after-cut-during/device"
      run_scenario cut-after --binary keelhub --base-url "https://$host/files/old/"
      return 100
      ;;
  esac
  record_device "$out/after-cut-after/device"
  local begun
  begun=$(uptime_now)
  request clock-forward --binary keelhub
  into_settling clock-forward new 3
  date -s '+1 hour' >"$out/clock-forward.date" 2>&1
  settle clock-forward "$begun"
  begun=$(uptime_now)
  request clock-back --binary keelhub --base-url "https://$host/files/old/"
  into_settling clock-back old 3
  date -s '-1 hour' >"$out/clock-back.date" 2>&1
  settle clock-back "$begun"
  remove_package
}

main 2>&1 | tee "$out/guest-output"
status=${PIPESTATUS[0]}
# A boot that ends in a power cut reports its scenarios as done.
if [ "$status" -eq 100 ]; then cut_power 0; fi
finish "$status"
