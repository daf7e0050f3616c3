#!/usr/bin/env bash
# The desktop application as separate processes on a private X display and session bus (run under
# xvfb-run and dbus-run-session): the tray menu as a desktop reads and clicks it, a second copy giving way,
# a link reaching the running copy, an agent copy taking over, SIGTERM and a double quit. Keep Running
# runs against a fake systemctl in a temporary home.
# Usage: desktop_app_test.sh BRIDGE TRAY_PROBE
set -euo pipefail
bridge=$1 probe=$2

work=$(mktemp -d -t quillbeam-desktop-test.XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QUILLBEAM_HOST_TRACE=1 QUILLBEAM_SYSTEMCTL="$work/systemctl"
printf '#!/bin/sh\necho "$*" >> "%s/systemctl.calls"\nexit 0\n' "$work" > "$work/systemctl" && chmod +x "$work/systemctl"
unit="$XDG_CONFIG_HOME/systemd/user/quillbeam-bridge-agent.service"

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log "$work"/*.calls; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done; exit 1; }
# Polls (20 ms steps, at most 15 s) until the file has a line matching the pattern.
wait_for() { for _ in $(seq 750); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done; fail "no '$2' in $1"; }
wait_exit() { # PID: waits for the process to end (at most 20 s) and checks its status is 0
  local status=0
  for _ in $(seq 1000); do kill -0 "$1" 2>/dev/null || break; sleep 0.02; done
  kill -0 "$1" 2>/dev/null && fail "process $1 did not exit"
  wait "$1" || status=$?
  [ "$status" = 0 ] || fail "process $1 exited with $status"
}
start_copy() { # NAME ARGS...: starts a copy in the background, its output in NAME.log
  local name=$1; shift
  "$bridge" "$@" >"$work/$name.log" 2>&1 & pids+=($!)
  last_pid=$!
}
menu() { "$probe" menu $item > "$work/menu.out" || fail "cannot read the tray menu"; cat "$work/menu.out"; }
click() { "$probe" click $item "$1" || fail "cannot click '$1'"; }
toggle_state() { menu | awk -F'\t' -v l="$1" '$2 == l { print $4 }'; }

# The headless commands never load Qt Gui.
if LD_DEBUG=libs "$bridge" --help 2>&1 | grep -q 'calling init: .*libQt6Gui'; then fail "--help loaded Qt Gui"; fi

"$probe" watch "$work/items" >"$work/watcher.log" 2>&1 & pids+=($!)
wait_for "$work/watcher.log" watching

# --- The first copy and its tray menu.
start_copy first; first=$last_pid
wait_for "$work/first.log" "\[host\] launched"
wait_for "$work/items" StatusNotifierItem
item=$(tail -n 1 "$work/items")
expected=$(printf '%s\n' \
  "Show QuillBeam Bridge		0	enabled	" "-" "Start		0	enabled	Control+S" "Stop		0	enabled	Control+." "-" \
  "Keep Running (start at login, restart on crash)	checkmark	0	enabled	" "Show in Dock	checkmark	1	enabled	" "-" \
  "Quit		0	enabled	Control+Q")
[ "$(menu | cut -f2-)" = "$expected" ] || fail "the tray menu differs: $(cat "$work/menu.out")"
[ "$("$probe" tooltip $item)" = "🖨 Bridge: Not paired" ] || fail "the tooltip is not the status"

click Stop
wait_for "$work/first.log" "\[host\] sent menu.stop"

click "Keep Running (start at login, restart on crash)"
wait_for "$work/systemctl.calls" "--user enable --now quillbeam-bridge-agent.service"
grep -q '^ExecStart="'"$(readlink -f "$bridge")"'" "--launchd-agent"$' "$unit" || fail "the unit does not start this program as the agent"
[ "$(toggle_state "Keep Running (start at login, restart on crash)")" = 1 ] || fail "Keep Running is not checked"

click "Show in Dock"
[ "$(toggle_state "Show in Dock")" = 0 ] || fail "Show in Dock is still checked"
grep -q 'show_in_dock=false' "$XDG_CONFIG_HOME"/quillbeam/*.ini || fail "the Dock setting was not stored"
click "Show in Dock"
[ "$(toggle_state "Show in Dock")" = 1 ] || fail "Show in Dock is not checked again"
grep -q 'show_in_dock=true' "$XDG_CONFIG_HOME"/quillbeam/*.ini || fail "the Dock setting was not stored again"

# --- A copy started by hand gives way and brings the first forward; a link reaches the first.
status=0; "$bridge" >"$work/second.log" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the second copy exited with $status"
wait_for "$work/first.log" "\[host\] another copy: activate"
grep -q "\[host\] launched" "$work/second.log" && fail "the second copy launched"
"$bridge" "quillbeam://pair?code=K7Q2M9" >"$work/link.log" 2>&1 || fail "the copy with a link failed"
wait_for "$work/first.log" "\[host\] another copy: open-url quillbeam://pair?code=K7Q2M9"

# --- An agent copy takes over: the first runs its quit handshake and exits.
start_copy agent --launchd-agent; agent=$last_pid
wait_for "$work/first.log" "\[host\] another copy: terminate"
wait_exit "$first"
grep -q "\[host\] sent menu.quit" "$work/first.log" || fail "the first copy did not tell its logic library"
grep -q "\[host\] received app.quit" "$work/first.log" || fail "the first copy did not wait for app.quit"
wait_for "$work/agent.log" "\[host\] launched as the agent"
grep -q "enable --now" <(tail -n 1 "$work/systemctl.calls") || fail "the agent copy ran systemctl at launch"

# --- SIGTERM with a responsive logic library ends after "app.quit".
kill -TERM "$agent"
wait_exit "$agent"
sed -n '/signal: terminate/,$p' "$work/agent.log" | grep -q "\[host\] received app.quit" || fail "SIGTERM did not wait for app.quit"
[ "$(grep -c "\[host\] sent menu.quit" "$work/agent.log")" = 1 ] || fail "menu.quit was not sent exactly once"

# --- A second quit during the handshake ends the process at once, before "app.quit" comes back.
start_copy twice; twice=$last_pid
wait_for "$work/twice.log" "\[host\] received setStatus"
kill -TERM "$twice"; kill -INT "$twice" # two kinds: a pending signal of one kind is not counted twice
wait_exit "$twice"
sed -n '/terminating/q;p' "$work/twice.log" | grep -q "received app.quit" && fail "the second quit waited for app.quit"
[ "$(grep -c "signal: terminate" "$work/twice.log")" = 2 ] || fail "both signals should have been seen"

# --- Quit from the tray menu.
start_copy menu_quit; quitter=$last_pid
wait_for "$work/menu_quit.log" "\[host\] launched"
for _ in $(seq 250); do [ "$(wc -l < "$work/items")" -ge 4 ] && break; sleep 0.02; done
item=$(tail -n 1 "$work/items")
click Quit
wait_exit "$quitter"
grep -q "\[host\] received app.quit" "$work/menu_quit.log" || fail "Quit did not wait for app.quit"
echo PASS
