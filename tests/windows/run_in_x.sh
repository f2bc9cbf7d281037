#!/bin/sh
# Runs a command in an X session of its own: a fresh Xvfb display with the
# openbox window manager, both stopped when the command ends. Its exit status
# is the command's.
set -eu

workdir=$(mktemp -d)
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$workdir/display" >/dev/null 2>&1 &
xvfb_pid=$!
tries=0
until [ -s "$workdir/display" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || { echo "run_in_x: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
DISPLAY=":$(cat "$workdir/display")"
export DISPLAY

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
# The window manager is up once it has announced itself on the root window.
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || { echo "run_in_x: openbox did not start" >&2; exit 1; }
  sleep 0.05
done

status=0
"$@" || status=$?
exit "$status"
