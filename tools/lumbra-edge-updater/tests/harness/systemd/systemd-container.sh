#!/usr/bin/env bash
# Boots a real systemd in a throw-away container for the end-to-end tests and
# the demo, runs commands in it and takes it down again.
#
#   systemd-container.sh check              why a container cannot boot here (exit 1), or nothing
#   systemd-container.sh start DIR          mount and boot; DIR/root is the container's root
#   systemd-container.sh exec DIR CMD...    run CMD inside, in every namespace of the container
#   systemd-container.sh stop DIR           power off, unmount and remove DIR
#
# The container's root is an overlay: the host's root file system read-only
# below, a fresh tmpfs above that takes every write. systemd must never boot on
# the host's own file system: its boot-time clean-up empties /tmp. The
# container hides the host's /tmp behind a tmpfs of its own, and changes made
# to the host after the mount may not show through the overlay, so a caller
# writes what the container needs into DIR/root.
#
# /data, where a device keeps its bin dir, is a real ext4 file system: an
# image file on a loop device, mounted below the container's root before it
# boots, so that the container and the host see the same files there. The
# overlay cannot stand in for it: before Linux 6.6 it refuses the unnamed
# files (O_TMPFILE) that the updater stages in.
#
# It shares the host's network, so a server on the host's loopback is
# reachable from inside. It boots only basic.target: the host's own enabled
# services (a web server, a database) would otherwise start in it and take the
# host's ports.
set -euo pipefail

boot_seconds=${LUMBRA_CONTAINER_BOOT_SECONDS:-90}

die() {
  echo "systemd-container.sh: $*" >&2
  exit 1
}

# Prints why a container cannot boot on this machine; empty when it can.
unmet_needs() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root (systemd-nspawn, mount)"
  elif ! command -v systemd-nspawn >/dev/null 2>&1; then
    echo "systemd-nspawn is missing (Debian package systemd-container, from scripts/setup/install-deps.sh)"
  elif ! command -v nsenter >/dev/null 2>&1; then
    echo "nsenter is missing (Debian package util-linux)"
  elif [ ! -x /lib/systemd/systemd ]; then
    echo "systemd is not installed on the host, so the container has none to boot"
  elif ! grep -qw overlay /proc/filesystems && ! modprobe overlay 2>/dev/null; then
    echo "the kernel has no overlay file system"
  elif ! command -v mkfs.ext4 >/dev/null 2>&1; then
    echo "mkfs.ext4 is missing (Debian package e2fsprogs)"
  elif [ ! -e /dev/loop-control ] && ! modprobe loop 2>/dev/null; then
    echo "the kernel has no loop devices"
  fi
}

# The loop device is freed with the last unmount of its file system
# (mount -o loop sets autoclear), so every way out that unmounts frees it.
data_image_mib=${LUMBRA_CONTAINER_DATA_MIB:-256}
mount_data_disk() {
  local dir=$1
  truncate -s "${data_image_mib}M" "$dir/layer/data.img"
  mkfs.ext4 -q -F -b 4096 "$dir/layer/data.img"
  mkdir -p "$dir/root/data"
  mount -t ext4 -o loop "$dir/layer/data.img" "$dir/root/data"
}

leader_of() {
  cat "$1/leader" 2>/dev/null || die "no container is running in $1"
}

# True for the container's PID 1: a process whose PID in its own, nested PID
# namespace is 1.
is_container_init() {
  awk '/^NSpid:/ && NF > 2 && $NF == 1 { found = 1 } END { exit !found }' "/proc/$1/status" 2>/dev/null
}

# The child of systemd-nspawn that is the container's PID 1, if there is one
# yet. For a moment nspawn also has a helper child, which ends once PID 1 runs.
init_child_of() {
  local candidate
  for candidate in $(pgrep -P "$1"); do
    if is_container_init "$candidate"; then
      echo "$candidate"
      return
    fi
  done
}

wait_for_leader() {
  local dir=$1 nspawn=$2 leader
  for _ in $(seq 300); do
    leader=$(init_child_of "$nspawn")
    if [ -n "$leader" ]; then
      echo "$leader" >"$dir/leader"
      return 0
    fi
    alive "$nspawn" || return 1
    sleep 0.1
  done
  return 1
}

# systemctl inside fails until the manager listens on its socket, so ask
# again until it answers; "degraded" is booted too (a unit failed).
wait_until_booted() {
  local dir=$1 leader=$2 state
  local deadline=$((SECONDS + boot_seconds))
  while [ $SECONDS -lt $deadline ]; do
    alive "$leader" || return 1
    state=$(timeout 30 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null) || true
    case $state in
      running) return 0 ;;
      degraded)
        echo "systemd-container.sh: booted degraded; failed units:" >&2
        nsenter -t "$leader" -a systemctl --failed --no-pager --plain >&2 || true
        return 0
        ;;
    esac
    sleep 0.2
  done
  return 1
}

start() {
  local dir=$1
  local reason
  reason=$(unmet_needs)
  [ -z "$reason" ] || die "$reason"
  mkdir -p "$dir/layer" "$dir/root"
  mount -t tmpfs -o mode=0755 lumbra-container-layer "$dir/layer"
  mkdir "$dir/layer/upper" "$dir/layer/work"
  mount -t overlay lumbra-container-root \
    -o "lowerdir=/,upperdir=$dir/layer/upper,workdir=$dir/layer/work" "$dir/root"
  if ! mount_data_disk "$dir"; then
    stop "$dir" || true
    die "cannot mount an ext4 image on a loop device as the container's /data"
  fi

  setsid systemd-nspawn -D "$dir/root" --boot --register=no --keep-unit --console=pipe \
    -- systemd.unit=basic.target </dev/null >"$dir/console.log" 2>&1 &
  local nspawn=$!
  echo "$nspawn" >"$dir/nspawn"
  local leader
  if ! wait_for_leader "$dir" "$nspawn" || ! wait_until_booted "$dir" "$(cat "$dir/leader")"; then
    echo "systemd-container.sh: the container did not boot within ${boot_seconds} s; its console:" >&2
    cat "$dir/console.log" >&2 || true
    stop "$dir" || true
    exit 1
  fi
  leader=$(cat "$dir/leader")
  echo "systemd-container.sh: booted $(nsenter -t "$leader" -a systemctl --version | head -n 1)" \
    "in $dir/root (PID 1 is host PID $leader)" >&2
}

run_inside() {
  local dir=$1
  shift
  exec nsenter -t "$(leader_of "$dir")" -a "$@"
}

# A process that has ended but is not yet reaped by whoever adopted it counts
# as gone.
alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

wait_for_exit() {
  local pid=$1 tenths=$2
  for _ in $(seq "$tenths"); do
    alive "$pid" || return 0
    sleep 0.1
  done
  return 1
}

# The container's PID 1: the one recorded at boot, or, if that is not it,
# whichever child of systemd-nspawn is.
find_leader() {
  local dir=$1 nspawn=$2 candidate
  candidate=$(cat "$dir/leader" 2>/dev/null) || candidate=
  if [ -n "$candidate" ] && is_container_init "$candidate"; then
    echo "$candidate"
    return
  fi
  [ -n "$nspawn" ] || return 0
  init_child_of "$nspawn"
}

stop() {
  local dir=$1 leader nspawn
  nspawn=$(cat "$dir/nspawn" 2>/dev/null) || nspawn=
  leader=$(find_leader "$dir" "$nspawn")
  if [ -n "$leader" ]; then
    nsenter -t "$leader" -a systemctl poweroff --no-block >/dev/null 2>&1 || true
  fi
  if [ -n "$nspawn" ] && ! wait_for_exit "$nspawn" 300; then
    echo "systemd-container.sh: the container did not power off within 30 s; killing it" >&2
  fi
  # Whatever is still running goes: killing the container's PID 1 ends every
  # process in it, and systemd-nspawn then ends too.
  if [ -n "$leader" ] && alive "$leader"; then
    kill -KILL "$leader" 2>/dev/null || true
    wait_for_exit "$leader" 100 || true
  fi
  if [ -n "$nspawn" ] && ! wait_for_exit "$nspawn" 100; then
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  local mount_point
  for mount_point in "$dir/root/data" "$dir/root" "$dir/layer"; do
    if mountpoint -q "$mount_point"; then
      umount "$mount_point" 2>/dev/null || umount --lazy "$mount_point"
    fi
  done
  rm -rf --one-file-system "$dir"
}

command=${1:-}
case $command in
  check)
    reason=$(unmet_needs)
    [ -z "$reason" ] || {
      echo "$reason"
      exit 1
    }
    ;;
  start)
    [ $# -eq 2 ] || die "usage: $0 start DIR"
    start "$2"
    ;;
  exec)
    [ $# -ge 3 ] || die "usage: $0 exec DIR COMMAND [ARG...]"
    dir=$2
    shift 2
    run_inside "$dir" "$@"
    ;;
  stop)
    [ $# -eq 2 ] || die "usage: $0 stop DIR"
    stop "$2"
    ;;
  *) die "usage: $0 check | start DIR | exec DIR COMMAND... | stop DIR" ;;
esac
