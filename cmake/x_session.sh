#!/usr/bin/env bash
# Runs a command under an X server and a session bus of its own, as the GUI
# tests need. Xvfb chooses a free display itself (-displayfd), so tests
# started together never pick the same one.
#
#   cmake/x_session.sh COMMAND [ARGUMENTS...]
set -uo pipefail

folder=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$folder/display" 2>"$folder/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$folder"' EXIT

for _ in $(seq 400); do
  [ -s "$folder/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
display=$(head -n 1 "$folder/display")
if [ -z "$display" ]; then
  echo "x_session: Xvfb did not start" >&2
  cat "$folder/xvfb.log" >&2
  exit 1
fi

status=0
DISPLAY=":$display" dbus-run-session -- "$@" || status=$?
exit "$status"
