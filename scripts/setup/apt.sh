# Sourced by the install-*.sh scripts: installing Debian packages once.
#
#   source scripts/setup/apt.sh
#   install_missing_packages PACKAGE...   installs those not yet installed

if [ "$(id -u)" -ne 0 ]; then
  as_root=sudo
else
  as_root=
fi
export DEBIAN_FRONTEND=noninteractive

# The packages of those given that are not installed, one a line.
missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || echo "$package"
  done
}

# apt-get runs only when a package is missing, so running an install script
# again costs one dpkg-query a package.
install_missing_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  $as_root apt-get update -qq
  $as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
