#!/usr/bin/env bash
# Installs what the arm64 cross-build, the qemu-user test run and the Debian
# packages need, on top of scripts/setup/install-deps.sh. Safe to run again.
# With --check it installs nothing: it names what is missing and fails, so
# that a test fixture can say why it cannot build instead of calling apt.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

host_packages=(
  crossbuild-essential-arm64 qemu-user
  dpkg-dev file man-db groff-base lintian binutils
)
arm64_packages=(
  libcurl4-openssl-dev:arm64 libssl-dev:arm64
  # dpkg-shlibdeps reads the Depends of the arm64 C++ runtime from these.
  libstdc++6:arm64 libgcc-s1:arm64
)

if [ "${1:-}" = --check ]; then
  mapfile -t missing < <(missing_packages "${host_packages[@]}" "${arm64_packages[@]}")
  [ ${#missing[@]} -eq 0 ] || {
    echo "not installed: ${missing[*]} (bash scripts/setup/install-cross-deps.sh installs them)" >&2
    exit 1
  }
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $as_root dpkg --add-architecture arm64
  $as_root apt-get update -qq
fi
install_missing_packages "${host_packages[@]}" "${arm64_packages[@]}"
