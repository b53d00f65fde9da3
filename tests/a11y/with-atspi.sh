#!/bin/sh
# Runs a test program the way a screen reader user meets the window: on an X
# server of its own (Xvfb), with a session bus of its own and the real AT-SPI
# bus and registry that the session bus starts on demand. Everything started
# here is a child of this script or of the session bus, and ends with it.
set -eu
tmp=$(mktemp -d)
xpid=
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -auth /dev/null 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xpid=$!
# Xvfb writes its display number once it accepts connections.
read -r display <"$tmp/display"
mkdir -m 700 "$tmp/run"
export DISPLAY=":$display" XDG_RUNTIME_DIR="$tmp/run" QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 \
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
# The accessibility bus is up before the window asks for it.
dbus-run-session -- sh -c 'dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null && exec "$@"' sh "$@"
