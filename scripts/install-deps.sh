#!/usr/bin/env bash
# Installs everything the project needs to build, test and demo from Debian packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev libidn2-dev nlohmann-json3-dev
  googletest libgtest-dev
  ca-certificates openssl python3 python3-jsonschema
  nginx-light tinyproxy stunnel4
  clang-format clang-tidy
  clang-14 libclang-rt-14-dev strace time curl
  systemd systemd-container util-linux
  fuse3 libfuse3-dev
)

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The test suite starts its own nginx and tinyproxy on loopback; the packaged
# services are not needed and must not hold their default ports.
for svc in nginx tinyproxy; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $sudo systemctl stop "$svc" || true
  fi
done
