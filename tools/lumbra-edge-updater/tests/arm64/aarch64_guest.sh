# The guest script of the aarch64 VM test (aarch64_vm_test.cpp), run by
# harness/vm/guest-init in an arm64 guest under busybox sh. The arm64 test
# build of the tool updates binaries from the host's HTTPS server; what each
# run did is recorded here, in a folder of $LUMBRA_VM_OUT per check, for the
# test to hold against the host's run of the same:
#
#   all            --all with JSON Lines progress into an ext4 bin dir
#   memory-small   peak memory of one update with a small body, and
#   memory-large   with a large one (lumbra-peak-memory: wait4's ru_maxrss),
#   memory-chunked and with a large one sent chunked (no Content-Length),
#                  under the host's policy for transparent huge pages
#   memory-large-kernel-policy  the large one under the guest kernel's policy
#   no-thread      an update in a cgroup that allows one task: the kernel
#                  refuses the writer thread
#   stall-ext4     a download that stalls part-way: the bin dir and the tool's
#   stall-tmpfs    unnamed file while the body arrives, then after a SIGKILL
#   fallback       an update into a tmpfs bin dir, where O_DIRECT is refused
#   full-disk-not-elf  a body larger than a small ext4 disk that is no
#                  firmware, one that is (full-disk), one whose server
#                  dies part-way (full-disk-broken), and
#   full-disk-rerun  then one that fits
#
# Set by the test: DISK_DIR (where the ext4 disk "disk" is mounted),
# TMPFS_BIN_DIR, FULL_BIN_DIR (where the small ext4 disk "small" is mounted),
# STALL_ROUTE (the server's route that stalls after some bytes),
# STALL_WRITTEN_BYTES (what the writer has written by then: its whole
# buffers), BROKEN_BODY_URL (the base URL of a body that breaks off, from a
# server that ends with it) and HOST_HUGE_PAGES (the host's policy for
# transparent huge pages: always, madvise or never; empty when it has none).
# The firmware of each check is in a folder of its own on the server:
# /files/{all,small,large,stall,huge,not-elf,fits}/.
set -eu
out=$LUMBRA_VM_OUT
server=https://$LUMBRA_VM_HOST
tool=/opt/lumbra/lumbra-edge-updater-under-test-vm
peak_memory=/opt/lumbra/lumbra-peak-memory
# The stand-ins for systemctl and systemd-run, as the test placed them; each
# check's call log is CHECK/calls.
standins=/opt/lumbra/standins
targets="keelhub lumbra-finder lumbra-waygate-daemon mosaic-host mosaic-warmer path-planner"

uptime_now() { cut -d ' ' -f 1 /proc/uptime; }
seconds_since() { awk -v a="$1" -v b="$(uptime_now)" 'BEGIN { printf "%.2f\n", b - a }'; }

# The installed binary the test expects to find untouched: the same bytes
# as the host's side writes.
install_old() { # BIN_DIR NAME...
  bin=$1
  shift
  mkdir -p "$bin"
  for name in "$@"; do
    printf '\177ELF %s old\n' "$name" >"$bin/$name"
    chmod 755 "$bin/$name"
  done
}

# One line per name in the folder, sorted: mode, size, SHA-256 and name.
describe() { # DIR
  (
    cd "$1"
    # shellcheck disable=SC2012 # the names are ours and the tool's: no white space
    for name in $(ls -A | sort); do
      [ "$name" = lost+found ] && continue
      echo "$(stat -c '%a %s' "$name") $(sha256sum <"$name" | cut -d ' ' -f 1) $name"
    done
  )
}

# run_tool CHECK BIN_DIR BASE_URL COMMAND...: COMMAND (the tool, or the tool
# under lumbra-peak-memory) with the stand-ins first on PATH; its output,
# status and time go to $out/CHECK.
run_tool() {
  dir=$out/$1 bin=$2 base_url=$3
  shift 3
  mkdir -p "$dir"
  : >"$dir/calls"
  started=$(uptime_now)
  status=0
  BRIGHTLOOM_BIN_DIR=$bin LUMBRA_FIRMWARE_BASE_URL=$base_url \
    LUMBRA_STANDIN_LOG=$dir/calls PATH="$standins:$PATH" "$@" >"$dir/stdout" 2>"$dir/stderr" || status=$?
  echo "$status" >"$dir/status"
  seconds_since "$started" >"$dir/seconds"
}

# The descriptor of PID that holds an unnamed file of BIN_DIR; nothing yet
# when there is none.
unnamed_file_of() { # PID BIN_DIR
  for fd in /proc/"$1"/fd/*; do
    case $(readlink "$fd" 2>/dev/null) in
      "$2/#"*" (deleted)") echo "$fd" ;;
    esac
  done
}

# The tool downloads mosaic-host from a route that stalls after a part of
# the body. Once the writer thread has written all of that it can (its whole
# buffers), or after 30 s, or once the tool has ended, this records the bin
# dir, the unnamed file's size, the flags it is open with and the tool's
# threads; then the tool is killed with SIGKILL and the bin dir and its free
# space are recorded again.
stall_check() { # CHECK BIN_DIR
  dir=$out/$1 bin=$2
  mkdir -p "$dir"
  install_old "$bin" mosaic-host
  describe "$bin" >"$dir/before"
  stat -f -c %f "$bin" >"$dir/free-blocks-before"
  BRIGHTLOOM_BIN_DIR=$bin LUMBRA_FIRMWARE_BASE_URL="$server/$STALL_ROUTE/stall/" \
    LUMBRA_STANDIN_LOG=$dir/calls PATH="$standins:$PATH" \
    "$tool" --binary mosaic-host >"$dir/stdout" 2>"$dir/stderr" &
  pid=$!
  file=
  size=0
  for _ in $(seq 300); do
    [ -n "$file" ] || file=$(unnamed_file_of "$pid" "$bin")
    # The tool may be gone by now, and its descriptor with it.
    [ -n "$file" ] && size=$(stat -L -c %s "$file" 2>/dev/null || echo "$size")
    [ "$size" -ge "$STALL_WRITTEN_BYTES" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$size" >"$dir/unnamed-file-bytes"
  if [ -n "$file" ]; then
    sed -n 's/^flags:[[:space:]]*//p' "/proc/$pid/fdinfo/${file##*/}" >"$dir/unnamed-file-flags" 2>/dev/null || true
  fi
  # shellcheck disable=SC2012 # numbers
  ls "/proc/$pid/task" 2>/dev/null | wc -l >"$dir/threads"
  describe "$bin" >"$dir/during"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  echo "$status" >"$dir/status"
  describe "$bin" >"$dir/after"
  stat -f -c %f "$bin" >"$dir/free-blocks-after"
}

# full_disk_check CHECK BASE_URL: an update of mosaic-host whose body does
# not fit, with the bin dir and its free space before and after.
full_disk_check() {
  mkdir -p "$out/$1"
  describe "$FULL_BIN_DIR" >"$out/$1/before"
  stat -f -c %f "$FULL_BIN_DIR" >"$out/$1/free-blocks-before"
  run_tool "$1" "$FULL_BIN_DIR" "$2" "$tool" --binary mosaic-host
  describe "$FULL_BIN_DIR" >"$out/$1/after"
  stat -f -c %f "$FULL_BIN_DIR" >"$out/$1/free-blocks-after"
}

{
  uname -m
  nproc
  uname -r
  cat /sys/kernel/mm/transparent_hugepage/enabled
} >"$out/machine"

# The ext4 disk: the bin dir of --all, and one each for the memory and the
# stall checks, which the host reads back from the image afterwards.
mkfs.ext4 -q /dev/lumbra/disk
mkdir -p "$DISK_DIR"
mount -t ext4 /dev/lumbra/disk "$DISK_DIR"

# shellcheck disable=SC2086 # the names are words
install_old "$DISK_DIR/bin" $targets
run_tool all "$DISK_DIR/bin" "$server/files/all/" env LUMBRA_EDGE_UPDATER_PROGRESS_JSONL=1 "$tool" --all
describe "$DISK_DIR/bin" >"$out/all/bin-dir"

# Peak memory, first under the host's policy for transparent huge pages, so
# that the figures compare with the host's, then once more under this
# kernel's own (Debian's: always), as a device with Debian's kernel has it.
install_old "$DISK_DIR/memory" mosaic-warmer
huge_pages=/sys/kernel/mm/transparent_hugepage/enabled
kernel_huge_pages=$(sed 's/.*\[\(.*\)\].*/\1/' "$huge_pages")
[ -z "${HOST_HUGE_PAGES:-}" ] || echo "$HOST_HUGE_PAGES" >"$huge_pages"
run_tool memory-small "$DISK_DIR/memory" "$server/files/small/" \
  "$peak_memory" "$out/memory-small/peak-kib" "$tool" --binary mosaic-warmer
run_tool memory-large "$DISK_DIR/memory" "$server/files/large/" \
  "$peak_memory" "$out/memory-large/peak-kib" "$tool" --binary mosaic-warmer
run_tool memory-chunked "$DISK_DIR/memory" "$server/chunked/$((64 << 20))/" \
  "$peak_memory" "$out/memory-chunked/peak-kib" "$tool" --binary mosaic-warmer
stat -c %s "$DISK_DIR/memory/mosaic-warmer" >"$out/memory-chunked/installed-bytes"
echo "$kernel_huge_pages" >"$huge_pages"
run_tool memory-large-kernel-policy "$DISK_DIR/memory" "$server/files/large/" \
  "$peak_memory" "$out/memory-large-kernel-policy/peak-kib" "$tool" --binary mosaic-warmer

# A cgroup that holds one task: the tool itself, and no writer thread.
mkdir -p /sys/fs/cgroup
mount -t cgroup2 cgroup2 /sys/fs/cgroup
echo +pids >/sys/fs/cgroup/cgroup.subtree_control
mkdir /sys/fs/cgroup/one-task
echo 1 >/sys/fs/cgroup/one-task/pids.max
install_old "$DISK_DIR/no-thread" mosaic-warmer
mkdir -p "$out/no-thread"
describe "$DISK_DIR/no-thread" >"$out/no-thread/before"
# shellcheck disable=SC2016 # $$ and $0 are the inner shell's
run_tool no-thread "$DISK_DIR/no-thread" "$server/files/all/" \
  sh -c 'echo $$ >/sys/fs/cgroup/one-task/cgroup.procs && exec "$0" "$@"' "$tool" --binary mosaic-warmer
describe "$DISK_DIR/no-thread" >"$out/no-thread/after"
sed -n 's/^max //p' /sys/fs/cgroup/one-task/pids.events >"$out/no-thread/refused-tasks"

stall_check stall-ext4 "$DISK_DIR/stall"
umount "$DISK_DIR"

mkdir -p "$TMPFS_BIN_DIR"
mount -t tmpfs -o size=64m tmpfs "$TMPFS_BIN_DIR"
stall_check stall-tmpfs "$TMPFS_BIN_DIR"
run_tool fallback "$TMPFS_BIN_DIR" "$server/files/all/" "$tool" --binary mosaic-host
describe "$TMPFS_BIN_DIR" >"$out/fallback/bin-dir"
umount "$TMPFS_BIN_DIR"

# A small ext4 with 4 KiB blocks, as on the device.
mkfs.ext4 -q -b 4096 /dev/lumbra/small
mkdir -p "$FULL_BIN_DIR"
mount -t ext4 /dev/lumbra/small "$FULL_BIN_DIR"
install_old "$FULL_BIN_DIR" mosaic-host
full_disk_check full-disk-not-elf "$server/files/not-elf/"
full_disk_check full-disk "$server/files/huge/"
full_disk_check full-disk-broken "$BROKEN_BODY_URL"
run_tool full-disk-rerun "$FULL_BIN_DIR" "$server/files/fits/" "$tool" --binary mosaic-host
describe "$FULL_BIN_DIR" >"$out/full-disk-rerun/bin-dir"
umount "$FULL_BIN_DIR"
