#!/usr/bin/env bash
# The program itself under Xvfb and a D-Bus session (CTest runs it through
# cmake/x_session.sh): its window and the window's icon,
# "--minimized", a second launch, re-open, the log's first line, SIGTERM/SIGINT
# ending it like quit, Ctrl+Q in the window ending it like quit where no
# panel shows the status item (this session has none), and a start without
# a session bus. Its start-up update check is off: nothing leaves the
# machine. Waits poll for a state, with a generous bound that only stops a
# broken run from hanging.
#
#   program_gui_test.sh path/to/orvena
set -uo pipefail
program=$1
work=$(mktemp -d /tmp/orvena_program_test_XXXXXX)
trap 'for p in $(jobs -p); do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
export ORVENA_UPDATE_CHECK=off
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# wait_for COMMAND...: polls until the command succeeds (bound: 60 s).
wait_for() {
  local tries=600
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}

visible_windows() { xdotool search --onlyvisible --name '^ORVENA$' 2>/dev/null; }
main_window() {
  for id in $(visible_windows); do
    if xdotool getwindowgeometry "$id" | grep -q 'Geometry: 380x760'; then echo "$id"; return 0; fi
  done
  return 1
}
# Answered by the application's main loop, so only once start-up is over.
ready() { gdbus call --session --dest com.orvena.desktop --object-path /com/orvena/desktop \
            --method org.freedesktop.DBus.Properties.Get org.gtk.Application Busy; }
reopen() { gdbus call --session --dest com.orvena.desktop --object-path /com/orvena/desktop \
             --method org.freedesktop.Application.Activate '{}'; }
exited() { ! kill -0 "$1" 2>/dev/null; }

# 1. Minimized start, then a second launch shows the running instance.
NO_COLOR=1 "$program" --minimized >"$work/first.log" 2>"$work/first.err" &
first=$!
check "the first instance gets ready" wait_for ready
check "--minimized keeps the window hidden" test -z "$(visible_windows)"
NO_COLOR=1 timeout 60 "$program" >"$work/second.log" 2>"$work/second.err"
check "a second launch hands over and exits 0" test $? -eq 0
check "a second launch logs no stop of what it never started" \
  test -z "$(grep -E 'Audio engine stopped|Receive pipeline stopped' "$work/second.log")"
check "the first instance shows its window" wait_for main_window
check "one window, 380 x 760, titled ORVENA" test "$(visible_windows | wc -l)" -eq 1

# 2. What the window shows: a rendered page, not an empty surface.
window=$(main_window)
rendered() {
  import -window "$window" "$work/window.png" 2>/dev/null &&
    [ "$(convert "$work/window.png" -format '%k' info:)" -gt 16 ]
}
check "the page is rendered" wait_for rendered
check "the snapshot is 380 x 760" test "$(identify -format '%w %h' "$work/window.png")" = "380 760"
check "the window carries the 32 x 32 icon" grep -q 'Icon (32 x 32)' <<<"$(xprop -id "$window" _NET_WM_ICON)"
[ -n "${ORVENA_SNAPSHOT:-}" ] && cp "$work/window.png" "$ORVENA_SNAPSHOT"

# 3. The log's start line.
first_line=$(head -n 1 "$work/first.log")
check "log line format: $first_line" \
  grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z  INFO orvena: ORVENA v0\.3\.4 starting$' \
  <<<"$first_line"
check "no colour escapes with NO_COLOR set" test "$(grep -c $'\e' "$work/first.log")" -eq 0

# 4. SIGTERM ends it like quit: exit status 0.
kill -TERM "$first"
wait "$first"
check "SIGTERM exits with status 0" test $? -eq 0
check "the status item's icon folder is gone" test -z "$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -name 'orvena-tray-*')"

# 5. Re-open shows a hidden window; SIGINT ends it the same way.
"$program" --minimized >"$work/third.log" 2>&1 &
third=$!
check "the third instance gets ready" wait_for ready
check "hidden before re-open" test -z "$(visible_windows)"
reopen >/dev/null
check "re-open shows the window" wait_for main_window
check "colours by default" grep -q $'\e\[' "$work/third.log"
kill -INT "$third"
wait "$third"
check "SIGINT exits with status 0" test $? -eq 0

# 6. Ctrl+Q in the window quits as the status item's quit entry does.
"$program" >"$work/fourth.log" 2>&1 &
fourth=$!
check "the fourth instance shows its window" wait_for main_window
window=$(main_window)
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers ctrl+q
check "Ctrl+Q ends the program" wait_for exited "$fourth"
exited "$fourth" || kill -9 "$fourth"
wait "$fourth"
check "with exit status 0" test $? -eq 0

# 7. Without a session bus every launch runs on its own.
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus "$program" >"$work/nobus.log" 2>&1 &
nobus=$!
check "without a bus the window still comes" wait_for main_window
kill -TERM "$nobus"
wait "$nobus"
check "and it exits with status 0" test $? -eq 0

check "no update check ran" test -z "$(grep -h 'orvena::updater' "$work"/*.log)"

if [ $failures -ne 0 ]; then
  echo "--- first.err"; cat "$work/first.err"; echo "--- second.err"; cat "$work/second.err"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
