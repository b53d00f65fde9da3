#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing. Runs as root (or through sudo when there is one).
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools libgl-dev
  libgtest-dev googletest
  clang libclang-rt-dev
  python3 python3-aiosmtpd python3-pyftpdlib python3-vobject
  xdg-utils
  libssl-dev openssl qtkeychain-qt6-dev
  gnome-keyring dbus-daemon dbus-bin
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
