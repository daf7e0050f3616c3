#!/usr/bin/env bash
# The main window as a person meets it on a private X display (run under with_display.sh and dbus-run-session):
# the tray menu's shortcuts typed into the focused window with xdotool (Ctrl+S starts, Ctrl+. stops, Ctrl+Q
# quits through the quit handshake), the agent that builds its window only when asked, and a broken install
# whose interface module cannot load, and a start after the display has gone.
# Usage: desktop_window_test.sh BRIDGE
set -euo pipefail
bridge=$1
source "$(dirname "$0")/desktop_copies.sh"

start_copy keys; copy=$last_pid
wait_for "$work/keys.log" "\[host\] received setStatus"
window=$(mapped_window "$copy")
xdotool windowfocus --sync "$window"

xdotool key ctrl+s
wait_for "$work/keys.log" "\[host\] sent menu.start"
xdotool key ctrl+period
wait_for "$work/keys.log" "\[host\] sent menu.stop"
[ "$(grep -c "sent menu.start" "$work/keys.log")" = 1 ] || fail "Ctrl+S did not send menu.start exactly once"

xdotool key ctrl+q
wait_exit "$copy"
grep -q "\[host\] sent menu.quit" "$work/keys.log" || fail "Ctrl+Q did not go through the quit handshake"
grep -q "\[host\] received app.quit" "$work/keys.log" || fail "Ctrl+Q did not wait for app.quit"

# --- The Keep Running agent stays in the tray with no window and no view until asked; the first "Show" (here a
#     copy started by hand, which activates it) builds them, with the tray menu's shortcuts in the new window.
start_copy agent --launchd-agent; agent=$last_pid
wait_for "$work/agent.log" "\[host\] received setStatus"
grep -q "\[host\] window built" "$work/agent.log" && fail "the agent built its window before it was asked to show it"
[ -z "$(xdotool search --onlyvisible --pid "$agent" 2>/dev/null)" ] || fail "the agent made a window before it was asked to show it"
start_copy second; second=$last_pid
wait_exit "$second"
wait_for "$work/agent.log" "\[host\] window shown after [0-9]* ms (view built)"
window=$(mapped_window "$agent")
xdotool windowfocus --sync "$window"
xdotool key ctrl+s
wait_for "$work/agent.log" "\[host\] sent menu.start"
kill -TERM "$agent"
wait_exit "$agent"

# --- A QML module the interface needs cannot load: the window still comes up, with the failure page (its
#     text is checked in launch_failure_page_test.cpp), and the log says what failed.
QT_QUICK_CONTROLS_STYLE=NoSuchStyle start_copy broken; broken=$last_pid
wait_for "$work/broken.log" 'Interface: could not start: the interface could not be loaded: .*module "NoSuchStyle" is not installed'
mapped_window "$broken" >/dev/null
# The host still runs: its quit works as ever.
kill -TERM "$broken"
wait_exit "$broken"

# --- A session manager restoring an older saved session starts it with Qt's "-session ID": it starts.
start_copy restored -session 10c0ffee; restored=$last_pid
wait_for "$work/restored.log" "\[host\] launched"
kill -TERM "$restored"
wait_exit "$restored"

# --- The session is over and its display gone (the Keep Running unit outlived it): the application says so
#     and exits with the status the unit does not restart on.
status=0; env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY=:9876 "$bridge" --launchd-agent >"$work/gone.log" 2>&1 || status=$?
[ "$status" = 69 ] || fail "without a display the application exited with $status"
grep -q "there is no display" "$work/gone.log" || fail "the application did not say why it stopped"
echo PASS
