#!/usr/bin/env bash
# Installs everything the project needs to build, test and demo from Debian packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  googletest libgtest-dev
  ca-certificates openssl python3 python3-jsonschema python3-h2
  nginx-light tinyproxy stunnel4
  clang-format clang-tidy shellcheck
  clang-14 libclang-rt-14-dev strace time curl
  systemd systemd-container util-linux
  fuse3 libfuse3-dev
)

install_missing_packages "${packages[@]}"

# The test suite starts its own nginx and tinyproxy on loopback; the packaged
# services are not needed and must not hold their default ports.
for svc in nginx tinyproxy; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $as_root systemctl stop "$svc" || true
  fi
done
