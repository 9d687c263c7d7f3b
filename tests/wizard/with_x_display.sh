#!/usr/bin/env bash
# Runs a test program on a private X display (Xvfb) with a window manager
# (openbox), for the tests that need what only a real window system does:
# placing, moving, minimising and restoring windows. Exits 77 (skipped) when
# the tools are missing; scripts/install-deps.sh installs them.
#   with_x_display.sh PROGRAM [ARGUMENTS...]
set -u
for tool in Xvfb openbox xdotool xwininfo xprop; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (bash scripts/install-deps.sh installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d)
server=""
manager=""
finish() {
  [ -n "$manager" ] && kill "$manager" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap finish EXIT

# The server picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/server.log" &
server=$!
for _ in $(seq 200); do
  [ -s "$scratch/display" ] && break
  sleep 0.05
done
if [ ! -s "$scratch/display" ]; then
  echo "the X server did not start:"
  cat "$scratch/server.log"
  exit 1
fi
export DISPLAY=":$(head -n1 "$scratch/display")"

HOME="$scratch" openbox --sm-disable >"$scratch/manager.log" 2>&1 &
manager=$!
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.05
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
  echo "the window manager did not start:"
  cat "$scratch/manager.log"
  exit 1
fi

# The private display has no desktop session: no session bus either, so the
# program neither reaches a real session's bus nor leaves the bus library's
# half-made connection behind for the leak checker.
export DBUS_SESSION_BUS_ADDRESS="disabled:"
QT_QPA_PLATFORM=xcb "$@"
status=$?
exit "$status"
