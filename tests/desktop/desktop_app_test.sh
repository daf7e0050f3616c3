#!/usr/bin/env bash
# The desktop application as separate processes on a private X display and session bus (run under
# with_display.sh and dbus-run-session): the tray menu as a desktop reads and clicks it, a second copy giving way,
# a link reaching the running copy, Keep Running with a stand-in systemd user manager (its agent copy
# taking over with the window on screen, off and on again in the agent copy, a login start in the tray),
# SIGTERM and a double quit. Window checks read the X server's map state.
# Usage: desktop_app_test.sh BRIDGE TRAY_PROBE DEVSERVER
set -euo pipefail
bridge=$1 probe=$2 devserver=$3

source "$(dirname "$0")/desktop_copies.sh"
# The agent copy that the stand-in user manager starts is not a child of the test.
on_exit() { if [ -f "$work/agent.pid" ]; then kill -KILL "$(cat "$work/agent.pid")" 2>/dev/null; fi; }
# An unlocked keyring of the test's own, before any copy asks the bus for one (a locked one would prompt).
export QTKEYCHAIN_BACKEND=libsecret
printf %s pw | gnome-keyring-daemon --unlock --components=secrets >"$work/keyring.log" 2>&1 || { echo "no keyring" >&2; exit 1; }
# A systemctl on PATH that acts as a user manager for the one unit: "enable --now" and "start" start the
# agent copy, "disable --now" stops it, "is-enabled" and "show" answer. Every call is logged.
mkdir -p "$work/bin" && export PATH="$work/bin:$PATH" QUILLBEAM_SYSTEMCTL="$work/bin/systemctl"
cat > "$work/bin/systemctl" <<FAKE
#!/bin/bash
echo "\$*" >> "$work/systemctl.calls"
state="$work/unit"
running() { [ -f "$work/agent.pid" ] && kill -0 "\$(cat "$work/agent.pid")" 2>/dev/null; }
# The agent copy is not a child of the test: its exit status goes to agent.status.
start() {
  running && return
  rm -f "$work/agent.pid" "$work/agent.status"
  ( "$bridge" --launchd-agent >>"$work/agent.log" 2>&1 & echo \$! > "$work/agent.pid"; wait \$!; echo \$? > "$work/agent.status" ) &
  while [ ! -s "$work/agent.pid" ]; do sleep 0.01; done
}
stop() { if running; then pid=\$(cat "$work/agent.pid"); kill -TERM "\$pid"; while kill -0 "\$pid" 2>/dev/null; do sleep 0.02; done; fi; }
[ "\$1" = --user ] || exit 1
shift
case "\$1" in
  daemon-reload|import-environment) ;;
  enable) touch "\$state.enabled"; [ "\$2" = --now ] && start ;;
  disable) rm -f "\$state.enabled"; [ "\$2" = --now ] && stop ;;
  start) start ;;
  stop) stop ;;
  is-enabled) if [ -f "\$state.enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  show) if running; then echo ActiveState=active; echo "MainPID=\$(cat "$work/agent.pid")"; else echo ActiveState=inactive; echo MainPID=0; fi ;;
  *) exit 1 ;;
esac
exit 0
FAKE
chmod +x "$work/bin/systemctl"
unit="$XDG_CONFIG_HOME/systemd/user/quillbeam-bridge-agent.service"

menu() { "$probe" menu $item > "$work/menu.out" || fail "cannot read the tray menu"; cat "$work/menu.out"; }
click() { "$probe" click $item "$1" || fail "cannot click '$1'"; }
toggle_state() { menu | awk -F'\t' -v l="$1" '$2 == l { print $4 }'; }
# The window of a process as the X server has it: mapped (viewable) or not.
window_shown() { xdotool search --onlyvisible --pid "$1" >/dev/null 2>&1; }
wait_window() { for _ in $(seq 1000); do window_shown "$1" && return 0; sleep 0.02; done; fail "no window of $1 on screen"; }
agent_pid() { cat "$work/agent.pid"; }
agent_exit() { # PID: waits for the agent copy to end (at most 20 s) and checks its status is 0
  for _ in $(seq 1000); do [ -f "$work/agent.status" ] && break; sleep 0.02; done
  kill -0 "$1" 2>/dev/null && fail "agent copy $1 did not exit"
  [ "$(cat "$work/agent.status" 2>/dev/null)" = 0 ] || fail "agent copy $1 exited with $(cat "$work/agent.status" 2>/dev/null)"
}
keep_running="Keep Running (start at login, restart on crash)"
newest_item() { # waits for the tray item registered after the N-th, and takes it
  for _ in $(seq 500); do [ "$(wc -l < "$work/items")" -gt "$1" ] && break; sleep 0.02; done
  [ "$(wc -l < "$work/items")" -gt "$1" ] || fail "no new tray item"
  item=$(tail -n 1 "$work/items")
}

# The headless commands never load Qt Gui.
if LD_DEBUG=libs "$bridge" --help 2>&1 | grep -q 'calling init: .*libQt6Gui'; then fail "--help loaded Qt Gui"; fi

"$probe" watch "$work/items" >"$work/watcher.log" 2>&1 & remember_pid $!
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
# `status` asks the running copy on its single-instance socket; it is not paired.
status=0; "$bridge" status >"$work/status.log" 2>&1 || status=$?
[ "$status" = 4 ] || fail "status of the unpaired desktop copy exited $status"
grep -qx "QuillBeam Bridge (desktop, process $first): Not paired" "$work/status.log" || fail "status said: $(cat "$work/status.log")"
"$bridge" "quillbeam://pair?code=K7Q2M9" >"$work/link.log" 2>&1 || fail "the copy with a link failed"
wait_for "$work/first.log" "\[host\] another copy: open-url quillbeam://pair?code=K7Q2M9"

# --- Keep Running ticked while the window is on screen: the user manager starts the agent copy, which
# takes over from the first and shows its own window.
wait_window "$first"
items_before=$(wc -l < "$work/items")
click "$keep_running"
wait_for "$work/systemctl.calls" "--user enable --now quillbeam-bridge-agent.service"
grep -q -- "--user import-environment DISPLAY" "$work/systemctl.calls" || fail "the user manager was not given the display"
grep -q '^ExecStart="'"$(readlink -f "$bridge")"'" "--launchd-agent"$' "$unit" || fail "the unit does not start this program as the agent"
wait_for "$work/first.log" "\[host\] another copy: terminate"
wait_exit "$first"
grep -q "\[host\] sent menu.quit" "$work/first.log" || fail "the first copy did not tell its logic library"
grep -q "\[host\] received app.quit" "$work/first.log" || fail "the first copy did not wait for app.quit"
wait_for "$work/agent.log" "\[host\] launched as the agent"
agent=$(agent_pid)
wait_window "$agent"
[ "$(systemctl --user is-enabled quillbeam-bridge-agent.service)" = enabled ] || fail "the unit is not enabled"
newest_item "$items_before"
[ "$(toggle_state "$keep_running")" = 1 ] || fail "Keep Running is not checked in the agent copy"
grep -v is-enabled "$work/systemctl.calls" | tail -n 1 | grep -q "enable --now" || fail "the agent copy ran systemctl at launch"

# --- Off and on again in the agent copy: disabled without stopping itself, then enabled again.
click "$keep_running"
wait_for "$work/systemctl.calls" "^--user disable quillbeam-bridge-agent.service$"
for _ in $(seq 250); do [ "$(toggle_state "$keep_running")" = 0 ] && break; sleep 0.02; done
[ "$(toggle_state "$keep_running")" = 0 ] || fail "Keep Running is still checked"
[ -f "$unit" ] && fail "the unit is still there"
kill -0 "$agent" 2>/dev/null || fail "turning Keep Running off ended the agent copy"
click "$keep_running"
wait_for "$work/systemctl.calls" "^--user enable quillbeam-bridge-agent.service$"
for _ in $(seq 250); do [ "$(toggle_state "$keep_running")" = 1 ] && break; sleep 0.02; done
[ "$(toggle_state "$keep_running")" = 1 ] || fail "Keep Running is not checked again"
[ "$(systemctl --user is-enabled quillbeam-bridge-agent.service)" = enabled ] || fail "on again did not enable the unit"
[ "$(agent_pid)" = "$agent" ] || fail "on again started another agent copy"

# --- SIGTERM with a responsive logic library ends after "app.quit".
kill -TERM "$agent"
agent_exit "$agent"
sed -n '/signal: terminate/,$p' "$work/agent.log" | grep -q "\[host\] received app.quit" || fail "SIGTERM did not wait for app.quit"
[ "$(grep -c "\[host\] sent menu.quit" "$work/agent.log")" = 1 ] || fail "menu.quit was not sent exactly once"

# --- Login on a desktop that never reaches the graphical target: the autostart entry starts the unit,
# and the agent copy stays in the tray.
entry="$XDG_CONFIG_HOME/autostart/com.quillbeam.quillbeamBridge.desktop"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
: > "$work/agent.log"
eval "$exec_line" || fail "the autostart entry failed: $exec_line"
wait_for "$work/agent.log" "\[host\] launched as the agent"
wait_for "$work/agent.log" "\[host\] received setStatus"
login_agent=$(agent_pid)
window_shown "$login_agent" && fail "the agent started at login shows its window"
kill -TERM "$login_agent"
agent_exit "$login_agent"

# --- A second quit during the handshake ends the process at once, before "app.quit" comes back.
start_copy twice; twice=$last_pid
wait_for "$work/twice.log" "\[host\] received setStatus"
# Two kinds (a pending signal of one kind is not counted twice), both pending when the process runs again,
# so a busy machine cannot let the first handshake finish before the second signal arrives.
kill -STOP "$twice"; kill -TERM "$twice"; kill -INT "$twice"; kill -CONT "$twice"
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
# --- Pairing: the code typed into the window, then Enter. Pairing turns Keep Running on: the user manager
# starts the agent copy, which takes over and keeps the console on screen.
systemctl --user disable quillbeam-bridge-agent.service || true # Keep Running off, as before any pairing
rm -f "$unit" "$entry"
"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
printf '[General]\nquillbeam.server_url=%s\n' "$server" > "$XDG_CONFIG_HOME/quillbeam/quillbeam_bridge.ini"
start_copy pairing; pairing=$last_pid
wait_for "$work/pairing.log" "\[host\] received setStatus"
wait_window "$pairing"
enables_before=$(grep -c "enable --now" "$work/systemctl.calls")
window=$(xdotool search --onlyvisible --pid "$pairing" | head -n 1)
xdotool windowfocus --sync "$window" && xdotool type --delay 30 "$code" && xdotool key Return
for _ in $(seq 1500); do [ "$(grep -c "enable --now" "$work/systemctl.calls")" -gt "$enables_before" ] && break; sleep 0.02; done
[ "$(grep -c "enable --now" "$work/systemctl.calls")" -gt "$enables_before" ] || fail "pairing did not turn Keep Running on"
wait_exit "$pairing"
wait_for "$work/agent.log" "\[host\] launched as the agent"
paired_agent=$(agent_pid)
wait_window "$paired_agent"
kill -TERM "$paired_agent"
agent_exit "$paired_agent"
echo PASS
