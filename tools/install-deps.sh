#!/usr/bin/env bash
# Installs the Debian packages that are missing. "run" (what run.sh asks for)
# is what building and running the program needs; "test" (test.sh, fuzz.sh)
# adds what the tests, the benchmarks and the fuzz build need. Runs as root (or
# through sudo when there is one); without either it names what is missing and
# how to install it.
#
# A package goes into the one list below that first needs it: the program's
# list when the program cannot be built or run without it, else the tests'.
set -euo pipefail
mode=${1:-test}
case "$mode" in
  run | test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# ---- what the program needs to build and run
program_packages=(
  cmake ninja-build g++ pkg-config
  # Qt Widgets (its Test module comes in the same package); uic and moc come
  # with the base tools.
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # Opening the help's and the report's links in the desktop's programs.
  xdg-utils
  # TLS, and the system's authorities that every provider's certificate is checked against.
  libssl-dev ca-certificates
  # The login's password in the desktop's secret store.
  qtkeychain-qt6-dev
  # The program's SVG icon (the icon engine and image plugins).
  libqt6svg6
  # Signing in with OAuth 2.0: HTTPS for the token requests (certificates
  # checked) and JSON for their answers.
  libcurl4-openssl-dev nlohmann-json3-dev
  # Publishing on the newsroom by SFTP.
  libssh-dev
  # Returned mail (bounces, auto-replies) read with GMime.
  libgmime-3.0-dev
  # International addresses: IDNA 2008 with the UTS #46 mapping (libidn2), and
  # NFC and the Unicode properties (libunistring, which libidn2 is built on).
  libidn2-dev libunistring-dev
)

# ---- what the tests, the benchmarks and the fuzz build add
test_packages=(
  libgtest-dev
  # The fuzz targets (fuzz.sh, and test.sh through it).
  clang libclang-rt-dev
  # The real servers of the interoperability tests, the spam filter that
  # scores what the program sends (local rules only), and vobject, which reads
  # and writes vCards in the import tests independently of our code.
  python3 python3-aiosmtpd python3-pyftpdlib spamassassin python3-vobject
  # A private secret store for the tests of the login's password.
  gnome-keyring dbus-daemon dbus-bin
  # The install test: the desktop's validators, the Debian package's
  # dependencies (dpkg-shlibdeps), the trace of what the installed program
  # writes, and running it as an unprivileged user.
  desktop-file-utils appstream dpkg-dev strace util-linux procps
  # A real Postfix for the tests, which start it with a configuration of their own.
  postfix
  # The sign-in tests: Dovecot's auth service (an oauth2 passdb) behind
  # Postfix, and node for the OpenID Connect provider (npm's oidc-provider,
  # which the build installs into its own folder with npm ci).
  dovecot-core nodejs
  # The newsroom's SFTP tests: OpenSSH's sshd and ssh-keygen for the keys they make.
  openssh-server openssh-client
  # A real Dovecot IMAP server for the tests of what comes back (started by
  # them with a configuration of their own).
  dovecot-imapd
  # Real auto-replies for those tests: Dovecot's LDA with the sieve vacation
  # extension (Pigeonhole), run by them as an unprivileged user.
  dovecot-sieve
  # The accessibility test: the real AT-SPI bus and registry, a screen
  # reader's view of the window through pyatspi, on an X server of its own.
  at-spi2-core python3-pyatspi xvfb xauth
  # The newsroom's FTPS tests: vsftpd, started by the tests with TLS required.
  vsftpd
)
# npm comes with some builds of nodejs and as a package of its own with
# Debian's: asked for only where there is none.
if [ "$mode" = test ] && ! command -v npm >/dev/null 2>&1; then test_packages+=(npm); fi

packages=("${program_packages[@]}")
[ "$mode" = run ] || packages+=("${test_packages[@]}")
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
# Postfix's "No configuration" leaves it without a main.cf, so it cannot run
# as a mail service, and a policy-rc.d that lives only as long as the install
# keeps the package from starting anything.
echo "postfix postfix/main_mailer_type select No configuration" | "${SUDO[@]}" debconf-set-selections
policy_added=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${SUDO[@]}" chmod 755 /usr/sbin/policy-rc.d
  policy_added=1
  trap '"${SUDO[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
if ! "${SUDO[@]}" apt-get update -qq ||
   ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  echo "Could not install: ${missing[*]} (see apt-get's message above)." >&2
  exit 1
fi
if [ -n "$policy_added" ]; then
  "${SUDO[@]}" rm -f /usr/sbin/policy-rc.d
  trap - EXIT
fi
# Should a system mail service have started anyway, it goes again.
if [ -x /usr/sbin/postfix ] && "${SUDO[@]}" /usr/sbin/postfix status >/dev/null 2>&1; then
  "${SUDO[@]}" /usr/sbin/postfix stop >/dev/null 2>&1 || true
fi
# Likewise a system Dovecot: the tests start their own.
if [ -x /usr/bin/doveadm ] && [ -e /run/dovecot/master.pid ]; then
  "${SUDO[@]}" /usr/bin/doveadm stop >/dev/null 2>&1 || true
fi
