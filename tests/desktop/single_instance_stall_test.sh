#!/usr/bin/env bash
# A running copy that stalls is never taken for a dead one. The first copy is stopped (SIGSTOP) for longer
# than a later copy waits for its answer; whatever starts meanwhile, exactly one copy is left once it
# resumes. Only a free lock (the first copy killed) makes its socket stale. Run under with_display.sh and
# dbus-run-session. The waits are shortened through the environment so the test takes seconds.
# Usage: single_instance_stall_test.sh BRIDGE
set -euo pipefail
bridge=$1
source "$(dirname "$0")/desktop_copies.sh"
export QUILLBEAM_INSTANCE_ANSWER_WAIT_MS=200 QUILLBEAM_INSTANCE_OWNER_WAIT_MS=1000 QUILLBEAM_INSTANCE_TAKEOVER_WAIT_MS=1000
socket="$XDG_RUNTIME_DIR/com.quillbeam.quillbeamBridge.socket"

# A copy that gave up says why in a dialog; the test reads it as a person would and presses Return.
dismiss_dialog() { # PID
  local wid; wid=$(mapped_window "$1")
  [ "$(xdotool getwindowname "$wid")" = "QuillBeam Bridge" ] || fail "the window of $1 is not the dialog"
  xdotool windowfocus --sync "$wid" && xdotool key Return
}

start_copy first; first=$last_pid
wait_for "$work/first.log" "\[host\] launched"
wait_for "$work/first.log" "\[host\] received setStatus"

# --- Stopped for longer than the whole wait: the new copy gives up, exits 0 and leaves the socket alone.
kill -STOP "$first"
start_copy second; second=$last_pid
dismiss_dialog "$second"
wait_exit "$second"
grep -q "Single instance: QuillBeam Bridge (process $first) is already running but does not answer" "$work/second.log" ||
  fail "the second copy did not say why it stopped"
grep -q "\[host\] launched" "$work/second.log" && fail "the second copy launched a second bridge"
[ -S "$socket" ] || fail "the live copy's socket was removed"
kill -CONT "$first"
wait_for "$work/first.log" "\[host\] another copy: activate"
[ "$(running_copies)" = 1 ] || fail "$(running_copies) copies run"

# --- Stopped for longer than the answer wait, resumed within the whole wait (a long one here, so a slow
#     machine cannot make it run out): the new copy gives way.
kill -STOP "$first"
QUILLBEAM_INSTANCE_OWNER_WAIT_MS=15000 start_copy third; third=$last_pid
wait_for "$work/third.log" "\[host\] the running copy does not answer; waiting for it"
kill -CONT "$first"
wait_exit "$third"
grep -q "Single instance" "$work/third.log" && fail "the third copy gave up instead of giving way"
grep -q "\[host\] launched" "$work/third.log" && fail "the third copy launched a second bridge"
for _ in $(seq 250); do [ "$(grep -c "another copy: activate" "$work/first.log")" = 2 ] && break; sleep 0.02; done
[ "$(grep -c "another copy: activate" "$work/first.log")" = 2 ] || fail "the first copy was not brought forward"
[ "$(running_copies)" = 1 ] || fail "$(running_copies) copies run"

# --- An agent copy whose take-over the stopped copy cannot answer gives up; the request it left behind
#     is not followed once the first copy resumes, so the first copy stays.
kill -STOP "$first"
start_copy agent --launchd-agent; agent=$last_pid
dismiss_dialog "$agent"
wait_exit "$agent"
grep -q "Single instance: QuillBeam Bridge (process $first) is already running but does not answer" "$work/agent.log" ||
  fail "the agent copy did not say why it stopped"
kill -CONT "$first"
wait_for "$work/first.log" "ignoring a take-over request whose sender has given up"
grep -q "another copy: terminate" "$work/first.log" && fail "the first copy quit for an agent that had gone"
alive "$first" || fail "the first copy is gone"
[ "$(running_copies)" = 1 ] || fail "$(running_copies) copies run"

# --- A copy that died holds no lock: its socket is stale and the next copy runs at once.
kill -KILL "$first"; wait "$first" 2>/dev/null || true
[ -S "$socket" ] || fail "the killed copy left no socket to test with"
start_copy fourth; fourth=$last_pid
wait_for "$work/fourth.log" "\[host\] launched"
grep -q "Single instance" "$work/fourth.log" && fail "the fourth copy waited for a dead one"
[ "$(running_copies)" = 1 ] || fail "$(running_copies) copies run"
kill -TERM "$fourth"
wait_exit "$fourth"
echo PASS
