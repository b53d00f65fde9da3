#!/usr/bin/env bash
# Installs the program into a temporary prefix (DESTDIR), checks the files a
# desktop needs with its own validators, runs the installed program offscreen
# with the prefix read-only and a fresh home, and checks every place it wrote
# (strace of its file calls). Then builds the Debian package and checks its
# dependencies and contents.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
cleanup() { chmod -R u+w "$work" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
[ -n "${KEEP_INSTALL_TEST:-}" ] && trap - EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
chmod 755 "$work"

prefix=/opt/zarvo-press-release-test
dest=$work/dest
DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null
root=$dest$prefix
app=com.example.zarvo.PressRelease
for f in bin/zarvo-press-release \
         share/zarvo-press-release/ZVR.DAT share/zarvo-press-release/ZVR.HTM \
         share/zarvo-press-release/zarvo-press-release.svg \
         share/icons/hicolor/scalable/apps/zarvo-press-release.svg \
         share/applications/$app.desktop share/metainfo/$app.metainfo.xml; do
  [ -f "$root/$f" ] || fail "not installed: $f"
done
# The build folder's marker must not come along: it would make the installed
# program write beside itself.
[ ! -e "$root/bin/zarvo-build-folder" ] || fail "the build folder marker was installed"
desktop-file-validate "$root/share/applications/$app.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/share/metainfo/$app.metainfo.xml" || fail "appstreamcli validate"
grep -q '<caption>' "$root/share/metainfo/$app.metainfo.xml" || fail "no screenshot captions"

# Runs the installed program with a fresh home until it has started, then ends
# it as the desktop does at log-out (SIGTERM). $1: the home; $2: a file whose
# appearance means the program is up ("" to wait for the signal handler only).
# As root the program runs as nobody, so that the read-only prefix holds.
run_installed() {
  local home=$1 upfile=$2
  local log=$work/strace.${home##*/}
  mkdir -p "$home/runtime"
  chmod 700 "$home/runtime"
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$home"
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  # LeakSanitizer cannot run under strace; the window tests check for leaks.
  strace -f -qq -o "$log" -e trace=openat,open,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,truncate \
    "${as[@]}" env -i HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    "$root/bin/zarvo-press-release" >"$work/out.log" 2>&1 &
  local tracer=$! pid=""
  # The program is strace's child; it is ready for the signal once it catches
  # SIGTERM (bit 15 of SigCgt), which it arranges before anything else.
  for _ in $(seq 1 2000); do
    pid=$(pgrep -P "$tracer" -f zarvo-press-release | head -n 1 || true)
    if [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; then
      mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$pid/status")
      if [ -n "$mask" ] && (( (16#$mask >> 14) & 1 )); then
        if [ -z "$upfile" ] || [ -f "$upfile" ]; then break; fi
      fi
    fi
    kill -0 "$tracer" 2>/dev/null || { cat "$work/out.log"; fail "the program ended by itself"; }
    sleep 0.01
  done
  [ -n "$pid" ] || fail "the program did not start"
  kill -TERM "$pid"
  wait "$tracer" || { cat "$work/out.log"; fail "the program did not end cleanly"; }
  # Every change to the file system that succeeded: its path must be the
  # user's own (the home given, its runtime folder) or a device.
  grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|mkdir|rename|unlink|truncate|creat\(' "$log" | grep -v ' = -1 ' |
    grep -oE '"[^"]*"' | tr -d '"' | sort -u >"$work/written"
  while read -r path; do
    case "$path" in
      "$home"/*|/dev/*) ;;
      *) fail "wrote outside the user's folders: $path" ;;
    esac
  done <"$work/written"
  # The sample directory was read from under the prefix.
  grep -E "\"$root/share/zarvo-press-release/ZVR.DAT\", O_RDONLY" "$log" | grep -vq ' = -1 ' ||
    fail "the installed media directory was not read"
}

snapshot() { (cd "$root" && find . -printf '%p %s %T@ %m\n' | sort && find . -type f -exec md5sum {} + | sort); }

chmod -R a-w "$root"
before=$(snapshot)

# A fresh home: settings appear in the user's config folder only.
home1=$work/home1
mkdir -p "$home1"
run_installed "$home1" ""
cfg1=$home1/.config/zarvo-press-release/ZVR.CFG
[ -s "$cfg1" ] || fail "no settings in \$XDG_CONFIG_HOME/zarvo-press-release"
[ "$(snapshot)" = "$before" ] || fail "the prefix changed"
grep -q "$home1/.config/zarvo-press-release/ZVR.CFG" "$work/written" || fail "settings not written where expected"

# Settings an older version kept beside the executable are taken over once.
chmod u+w "$root/bin"
cp "$cfg1" "$root/bin/ZVR.CFG"
chmod -R a-w "$root"
legacy=$(md5sum <"$root/bin/ZVR.CFG")
before=$(snapshot)
home2=$work/home2
mkdir -p "$home2"
cfg2=$home2/.config/zarvo-press-release/ZVR.CFG
run_installed "$home2" "$cfg2"
[ -s "$cfg2" ] || fail "the old settings were not taken over"
[ "$(md5sum <"$root/bin/ZVR.CFG")" = "$legacy" ] || fail "the old settings file was changed"
[ "$(snapshot)" = "$before" ] || fail "the prefix changed"

# The Debian package: the libraries it links, what it loads at run time, and
# the same files.
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null) || fail "cpack -G DEB"
deb=$(ls "$work"/deb/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6widgets6 libqt6gui6 libqt6core6 libqt6keychain1 libssl3 libqt6svg6 xdg-utils; do
  grep -q "\b$d\b" <<<"$depends" || fail "the package does not depend on $d: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/zarvo-press-release ./usr/share/zarvo-press-release/ZVR.DAT ./usr/share/zarvo-press-release/ZVR.HTM \
         ./usr/share/applications/$app.desktop ./usr/share/metainfo/$app.metainfo.xml \
         ./usr/share/icons/hicolor/scalable/apps/zarvo-press-release.svg; do
  grep -qx "$f" <<<"$contents" || fail "not in the package: $f"
done
echo "installed, validated, ran read-only and packaged"
