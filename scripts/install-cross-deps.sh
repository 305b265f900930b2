#!/usr/bin/env bash
# Installs what the arm64 cross-build, the qemu-user test run and the Debian
# packages need, on top of scripts/install-deps.sh. Safe to run again.
set -euo pipefail

host_packages=(
  crossbuild-essential-arm64 qemu-user
  dpkg-dev file man-db groff-base lintian binutils
)
arm64_packages=(
  libcurl4-openssl-dev:arm64 libidn2-dev:arm64 libssl-dev:arm64
  # dpkg-shlibdeps reads the Depends of the arm64 C++ runtime from these.
  libstdc++6:arm64 libgcc-s1:arm64
)

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi

export DEBIAN_FRONTEND=noninteractive
updated=
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
  updated=1
fi
missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ -n "$updated" ] || $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
