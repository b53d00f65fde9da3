#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing. Runs as root (or through sudo when there is one).
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools libgl-dev
  libgtest-dev googletest
  clang libclang-rt-dev
  python3 python3-aiosmtpd python3-pyftpdlib
  xdg-utils
  libssl-dev openssl qtkeychain-qt6-dev
  gnome-keyring dbus-daemon dbus-bin
  postfix
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Postfix is there for the tests, which start it with a configuration of
  # their own: "No configuration" gives it no main.cf, so it cannot run as a
  # mail service, and a policy-rc.d that lives only as long as the install
  # keeps the package from starting anything.
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  policy_added=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    policy_added=1
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$policy_added" ]; then
    $SUDO rm -f /usr/sbin/policy-rc.d
    trap - EXIT
  fi
  # Should a system mail service have started anyway, it goes again.
  if [ -x /usr/sbin/postfix ] && $SUDO /usr/sbin/postfix status >/dev/null 2>&1; then
    $SUDO /usr/sbin/postfix stop >/dev/null 2>&1 || true
  fi
fi
