#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing. Runs as root (or through sudo when there is one); without
# either it names what is missing and how to install it.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  # Qt Widgets and Test; uic and moc come with the base tools.
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev
  # The fuzz targets (fuzz.sh, and test.sh through it).
  clang libclang-rt-dev
  # The real servers of the interoperability tests, and the spam filter that
  # scores what the program sends (local rules only).
  python3 python3-aiosmtpd python3-pyftpdlib spamassassin
  xdg-utils
  # TLS, and the system's authorities that every provider's certificate is checked against.
  libssl-dev ca-certificates
  # The login's password in the desktop's secret store, and a private one for the tests.
  qtkeychain-qt6-dev gnome-keyring dbus-daemon dbus-bin
  # The program's SVG icon (the icon engine and image plugins).
  libqt6svg6
  # The install test: the desktop's validators, the Debian package's
  # dependencies (dpkg-shlibdeps), the trace of what the installed program
  # writes, and running it as an unprivileged user.
  desktop-file-utils appstream dpkg-dev strace util-linux procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Installing them needs root, and this machine has no sudo. As root, run:" >&2
    echo "    apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "Installing: ${missing[*]}"
if ! "${SUDO[@]}" apt-get update -qq ||
   ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  echo "Could not install: ${missing[*]} (see apt-get's message above)." >&2
  exit 1
fi
