#!/usr/bin/env bash
# Builds the initramfs of a test VM: a static busybox, mkfs.ext4, the drivers
# the guest needs, the generic /init (harness/vm/guest-init) and what the
# caller puts in: a guest script that /init runs, files, and environment
# variables for the script.
#
#   make-initramfs.sh ARCH OUT GUEST_SCRIPT [--file HOST_PATH GUEST_PATH]... [--env NAME=VALUE]...
#
# ARCH is amd64 or arm64. Each ELF file given with --file must be built for
# ARCH; the shared libraries it needs come along, from the host for amd64 and
# from Debian's arm64 libraries on the host (scripts/setup/install-cross-deps.sh)
# or in the VM cache for arm64. The result is an uncompressed cpio archive:
# the kernel unpacks it faster than it would inflate a compressed one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

[ $# -ge 3 ] || die "usage: $0 ARCH OUT GUEST_SCRIPT [--file HOST_PATH GUEST_PATH]... [--env NAME=VALUE]..."
arch=$1 out=$2 script=$3
shift 3
vm_require "$arch" make-initramfs.sh
[ -f "$script" ] || die "no guest script $script"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,run,mnt,lib/modules,lumbra/out}

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; }

needed_libraries() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }
interpreter() { readelf -l "$1" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p'; }

find_library() {
  local dir
  for dir in $(vm_library_dirs "$arch"); do
    if [ -f "$dir/$1" ]; then
      echo "$dir/$1"
      return
    fi
  done
  return 1
}

# Copies `host` to `guest` in the image, following links, keeping its mode.
place() {
  local host=$1 guest=$2
  mkdir -p "$root$(dirname "$guest")"
  cp -L --preserve=mode "$host" "$root$guest"
}

# The guest's loader finds the libraries in the multiarch folder, as on
# Debian; there is no ld.so.cache.
declare -A placed_libraries=()
place_libraries() {
  local elf=$1 library found
  for library in $(needed_libraries "$elf"); do
    [ -n "${placed_libraries[$library]:-}" ] && continue
    placed_libraries[$library]=1
    found=$(find_library "$library") || die "$elf needs $library, which is in none of: $(vm_library_dirs "$arch")"
    place "$found" "/lib/$(vm_triplet "$arch")/$library"
    place_libraries "$found"
  done
}

place_program() {
  local host=$1 guest=$2 loader machine found
  place "$host" "$guest"
  is_elf "$host" || return 0
  machine=$(readelf -h "$host" | sed -n 's/^ *Machine: *//p')
  [ "$machine" = "$(vm_elf_machine "$arch")" ] || die "$host is built for $machine, not for an $arch guest"
  loader=$(interpreter "$host")
  if [ -n "$loader" ] && [ ! -e "$root$loader" ]; then
    found=$(find_library "${loader##*/}") || die "$host needs the loader $loader, which is in none of: $(vm_library_dirs "$arch")"
    place "$found" "$loader"
  fi
  place_libraries "$host"
}

# Each module in the order it loads: what it depends on first.
declare -A module_files=() chosen_modules=()
module_order=()
index_modules() {
  local release ko name
  release=$(vm_kernel_release "$arch")
  while IFS= read -r ko; do
    name=${ko##*/}
    name=${name%.ko}
    module_files[${name//-/_}]=$ko
  done < <(find "$(vm_root "$arch")/lib/modules/$release" -name '*.ko')
}
add_module() {
  local name=${1//-/_} dependency
  [ -n "${chosen_modules[$name]:-}" ] && return
  chosen_modules[$name]=1
  [ -n "${module_files[$name]:-}" ] || die "the $arch kernel has no module $1"
  for dependency in $(modinfo -F depends "${module_files[$name]}" | tr , ' '); do
    add_module "$dependency"
  done
  cp "${module_files[$name]}" "$root/lib/modules/$name.ko"
  module_order+=("$name")
}

# NAME='VALUE' for the guest's shell, whatever VALUE holds.
shell_assignment() {
  local name=$1 value=$2
  [[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || die "not a variable name: $name"
  printf "export %s='%s'\n" "$name" "${value//\'/\'\\\'\'}"
}

: >"$root/lumbra/env"
while [ $# -gt 0 ]; do
  case $1 in
    --file)
      [ $# -ge 3 ] || die "--file needs HOST_PATH GUEST_PATH"
      [ -f "$2" ] || die "no file $2"
      [[ $3 == /* ]] || die "the guest path $3 is not absolute"
      place_program "$2" "$3"
      shift 3
      ;;
    --env)
      [[ ${2:-} == *=* ]] || die "--env needs NAME=VALUE"
      shell_assignment "${2%%=*}" "${2#*=}" >>"$root/lumbra/env"
      shift 2
      ;;
    *) die "unknown argument $1" ;;
  esac
done

place "$(vm_root "$arch")/bin/busybox" /bin/busybox
place_program "$(vm_mke2fs "$arch")" /sbin/mke2fs
ln -s mke2fs "$root/sbin/mkfs.ext4"
place /etc/mke2fs.conf /etc/mke2fs.conf
index_modules
for module in "${vm_modules[@]}"; do add_module "$module"; done
printf '%s\n' "${module_order[@]}" >"$root/lib/modules/order"

place "$here/guest-init" /init
chmod 755 "$root/init"
place "$script" /lumbra/script
{
  shell_assignment LUMBRA_VM_ARCH "$arch"
  shell_assignment LUMBRA_VM_OUT /lumbra/out
  shell_assignment LUMBRA_VM_HOST "$vm_host_address"
  shell_assignment LUMBRA_VM_ADDRESS "$vm_guest_address"
} >"$root/lumbra/vm-env"

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out"
