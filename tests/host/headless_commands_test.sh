#!/usr/bin/env bash
# The host's headless commands as a user runs them, against the reference server and a printer emulator on
# loopback: pair, check, run --headless (printing a job, stopping on SIGTERM, reloading on SIGHUP), unpair.
# Usage: headless_commands_test.sh BRIDGE DEVSERVER EMULATOR
set -euo pipefail
bridge=$1 devserver=$2 emulator=$3

source "$(dirname "$0")/../support/script_lib.sh"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

expect_exit() { local want=$1; shift; local got=0; "$@" >"$work/out.log" 2>"$work/err.log" || got=$?; [ "$got" = "$want" ] || fail "$* exited $got, expected $want"; }

printer_ip=127.0.0.93
# print_owing NAME JOB TEXT: a bridge run prints TEXT as job JOB while the server refuses acknowledgements,
# then stops: the outcome stays owed. Its log is $work/NAME.log.
print_owing() {
  curl -fsS -X POST "$server/admin/faults" -H 'Content-Type: application/json' \
    -d '{"path": "/api/bridge/print/jobs/*/ack", "status": 503}' >/dev/null
  "$bridge" run --headless >"$work/$1.log" 2>"$work/$1-debug.log" & run_pid=$!; remember_pid $run_pid
  wait_for "$work/$1.log" "Status: Idle"
  local payload; payload=$(printf '%s\n' "$3" | base64 -w0)
  curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' \
    -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
  wait_for "$work/$1.log" "Job $2 printed, but the server could not be told."
  kill -TERM "$run_pid"; wait "$run_pid" || fail "the bridge did not stop cleanly"
  curl -fsS -X DELETE "$server/admin/faults" >/dev/null
}
"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
"$emulator" --listen "$printer_ip:9100" --out "$work/printed" >"$work/printer.log" 2>&1 & emulator_pid=$!; remember_pid $!
wait_for "$work/printer.log" "listening"
curl -fsS -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
  -d "{\"id\": 1, \"name\": \"Bar\", \"ip\": \"$printer_ip\", \"paper_width_mm\": 58}" >/dev/null

# Not paired yet: run and check say so, on standard error, and exit 1.
expect_exit 1 "$bridge" run --headless
grep -q "Not paired — nothing to run." "$work/out.log" || fail "run did not say it is not paired"
grep -q "Pair this device first" "$work/err.log" || fail "run did not say how to pair on standard error"
expect_exit 1 "$bridge" check
grep -q "not paired" "$work/err.log" || fail "check did not say it is not paired on standard error"

# As the units run it, an unpaired bridge waits, says how to pair, and starts once a pairing is stored.
"$bridge" run --headless --wait-for-pairing >"$work/waiting.log" 2>"$work/waiting-debug.log" & waiting_pid=$!
remember_pid $waiting_pid
wait_for "$work/waiting.log" "Status: Not paired: run quillbeam_bridge pair --server URL CODE"
# Only waiting, it holds no one-bridge lock: another bridge of this user is not turned away by it.
expect_exit 1 "$bridge" run --headless
grep -q "Pair this device first" "$work/err.log" || fail "a bridge only waiting to be paired held the lock"

# A used-up code is refused with the server's message; a fresh one pairs.
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
expect_exit 0 "$bridge" pair --server "$server/" --name "Bar till" "$(echo "$code" | tr 'A-Z' 'a-z')"
grep -q 'Paired as "Bar till"' "$work/out.log" || fail "pair did not print the recorded name"
expect_exit 1 "$bridge" pair --server "$server" "$code"
[ -s "$work/err.log" ] || fail "a refused code printed nothing on standard error"

wait_for "$work/waiting.log" "Background bridge started"
wait_for "$work/waiting.log" "Status: Idle"
kill -0 "$waiting_pid" || fail "the waiting bridge ended"
# Started, it holds the lock: a second bridge of this user stops with the same clear message.
expect_exit 1 "$bridge" run --headless
grep -q "is already running for this user" "$work/err.log" || fail "a second bridge ran beside the started one"
kill -TERM "$waiting_pid"; wait "$waiting_pid" || fail "the waiting bridge did not stop cleanly"
if grep -rq "$(cat "$XDG_CONFIG_HOME"/quillbeam/*token* 2>/dev/null || echo no-token-file)" "$XDG_CONFIG_HOME"/quillbeam/*.ini; then
  fail "the credential is in the preferences file"
fi

expect_exit 0 "$bridge" check
grep -q "1 of 1 printers reachable from here." "$work/out.log" || fail "check did not report the printer"
grep -q "Bar: Ready." "$work/out.log" || fail "check did not show the printer's status"

"$bridge" run --headless >"$work/run.log" 2>"$work/run-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/run.log" "Status: Idle"
payload=$(printf 'host test ticket\n' | base64 -w0)
curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
wait_for "$work/run.log" "Printed job 1"
wait_for "$work/printer.log" "Job .*: 17 bytes"
[ "$(cat "$work"/printed/*)" = "host test ticket" ] || fail "the printer received other bytes"

kill -HUP "$run_pid"
wait_for "$work/run.log" "Reloading the settings"
for _ in $(seq 200); do [ "$(grep -c 'Background bridge started' "$work/run.log")" -ge 2 ] && break; sleep 0.05; done
[ "$(grep -c 'Background bridge started' "$work/run.log")" -ge 2 ] || fail "SIGHUP did not restart the bridge"
grep -q "Status: Idle" <(sed -n '/Reloading/,$p' "$work/run.log") || fail "no Idle after the reload"

kill -TERM "$run_pid"
status=0; wait "$run_pid" || status=$?
[ "$status" = 0 ] || fail "run --headless exited $status on SIGTERM"
grep -q "Background bridge stopped" "$work/run.log" || fail "no orderly stop"

# Killed between printing and acknowledging: the outcome was on disk before it was first sent, so the next
# start tells the server, and the ticket is not printed again.
outbox="$HOME/.local/state/quillbeam/outbox.journal"
curl -fsS -X POST "$server/admin/faults" -H 'Content-Type: application/json' \
  -d '{"path": "/api/bridge/print/jobs/*/ack", "silent": true}' >/dev/null
"$bridge" run --headless >"$work/crash.log" 2>"$work/crash-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/crash.log" "Status: Idle"
payload=$(printf 'crash ticket\n' | base64 -w0)
curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
wait_for "$work/printer.log" "Job .*: 13 bytes"
wait_for "$outbox" '"kind":"outcome".*"job":2'
kill -KILL "$run_pid"; wait "$run_pid" 2>/dev/null || true
[ "$(stat -c %a "$outbox")" = 600 ] || fail "the outbox is readable by others: $(stat -c %a "$outbox")"
[ "$(stat -c %a "$(dirname "$outbox")")" = 700 ] || fail "the state folder is open to others"
curl -fsS -X DELETE "$server/admin/faults" >/dev/null
curl -fsS "$server/admin/jobs" | grep -q '"id":2,[^}]*"state":"claimed"' || fail "job 2 is not claimed and unacknowledged: $(curl -fsS "$server/admin/jobs")"
expect_exit 0 "$bridge" check
grep -q "Outcomes: 1 waiting to reach the server." "$work/out.log" || fail "check did not count the owed outcome"
"$bridge" run --headless >"$work/restart.log" 2>"$work/restart-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/restart.log" "Job 2: the server now knows it printed."
curl -fsS "$server/admin/jobs" | grep -q '"id":2,[^}]*"state":"printed"' || fail "the server did not record job 2 printed"
kill -TERM "$run_pid"; wait "$run_pid" || fail "the restarted bridge did not stop cleanly"
[ "$(grep -c 'crash ticket' "$work"/printed/* | awk -F: '{s+=$2} END {print s}')" = 1 ] || fail "the crash ticket printed more than once"
expect_exit 0 "$bridge" check
grep -q "Outcomes: 0 waiting to reach the server." "$work/out.log" || fail "check still counts an outcome"

# A printer out of paper: check shows it, and a job fails with the reason instead of being sent.
kill "$emulator_pid"; wait "$emulator_pid" 2>/dev/null || true
"$emulator" --listen "$printer_ip:9100" --out "$work/printed" --status paper-end >"$work/printer-out.log" 2>&1 & emulator_pid=$!; remember_pid $!
wait_for "$work/printer-out.log" "listening"
expect_exit 0 "$bridge" check
grep -q "Bar: Out of paper." "$work/out.log" || fail "check did not show the printer out of paper"
"$bridge" run --headless >"$work/paper.log" 2>"$work/paper-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/paper.log" "Status: Idle"
payload=$(printf 'no paper ticket\n' | base64 -w0)
curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
wait_for "$work/paper.log" "Job 3 failed: Bar: out of paper"
kill -TERM "$run_pid"; wait "$run_pid" || fail "the bridge did not stop cleanly"
curl -fsS "$server/admin/jobs" | grep -q '"id":3,[^}]*"state":"failed"' || fail "job 3 is not failed: $(curl -fsS "$server/admin/jobs")"
if grep -rq "no paper ticket" "$work/printed"; then fail "the ticket was sent to a printer out of paper"; fi

# Stopped while an outcome is owed, then paired again with `pair`: the earlier pairing's outcome reaches the
# server with its own credential before the new pairing is stored, and the ticket does not print again.
kill "$emulator_pid"; wait "$emulator_pid" 2>/dev/null || true
"$emulator" --listen "$printer_ip:9100" --out "$work/printed" >"$work/printer-again.log" 2>&1 & emulator_pid=$!; remember_pid $!
wait_for "$work/printer-again.log" "listening"
print_owing owed 4 'owed ticket'
curl -fsS "$server/admin/jobs" | grep -q '"id":4,[^}]*"state":"claimed"' || fail "job 4 is not owed: $(curl -fsS "$server/admin/jobs")"
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
expect_exit 0 "$bridge" pair --server "$server" "$code"
grep -q "Sent 1 job outcomes the earlier pairing still owed to its server." "$work/out.log" ||
  fail "pair did not send the owed outcome first: $(cat "$work/out.log" "$work/err.log")"
curl -fsS "$server/admin/jobs" | grep -q '"id":4,[^}]*"state":"printed"' || fail "the server did not record job 4 printed"
[ "$(grep -c 'owed ticket' "$work"/printed/* | awk -F: '{s+=$2} END {print s}')" = 1 ] || fail "the owed ticket printed more than once"

expect_exit 0 "$bridge" unpair
grep -q "was told to forget this device" "$work/out.log" || fail "unpair did not revoke"
expect_exit 1 "$bridge" check

# A failure no command plans for, here a settings folder this user may only read: each command ends within
# its bound with a message on standard error and status 1, and the device stays as it was. As root, the
# commands run as nobody, since root may write anywhere.
ro="$work/readonly"
mkdir -p "$ro/config/quillbeam" "$ro/home"
printf '[General]\nquillbeam.server_url=%s\nquillbeam.bridge_token=legacy-token\nquillbeam.device_token=old\n' \
  "$server" >"$ro/config/quillbeam/quillbeam_bridge.ini"
cp "$ro/config/quillbeam/quillbeam_bridge.ini" "$work/settings-before"
chmod 0444 "$ro/config/quillbeam/quillbeam_bridge.ini"
chmod 0555 "$ro/config/quillbeam"
as_reader=("$bridge")
if [ "$(id -u)" = 0 ]; then
  chmod 0711 "$work"
  # Theirs, read-only: a settings folder of another user's is refused before anything runs.
  chown 65534:65534 "$ro/home" "$ro/config" "$ro/config/quillbeam" "$ro/config/quillbeam/quillbeam_bridge.ini"
  as_reader=(setpriv --reuid=65534 --regid=65534 --clear-groups -- "$(copy_for_other_users "$bridge")")
fi
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
while IFS='|' read -r said args; do
  # shellcheck disable=SC2086 # the arguments of each case are split on purpose
  XDG_CONFIG_HOME="$ro/config" HOME="$ro/home" expect_exit 1 timeout 60 "${as_reader[@]}" $args
  grep -qF "$said" "$work/err.log" || fail "'$args' did not say \"$said\" on standard error"
done <<CASES
cannot store a pairing (could not save the preferences in|pair --server $server $code
Could not forget the device credential (|unpair
quillbeam_bridge run failed: could not save the preferences in|run --headless
CASES
cmp -s "$work/settings-before" "$ro/config/quillbeam/quillbeam_bridge.ini" || fail "the settings file changed"
# The code was not spent on a pairing that could not be kept.
expect_exit 0 "$bridge" pair --server "$server" "$code"

# A bridge tried on settings of its own (another XDG_CONFIG_HOME, the same state folder) keeps its outcomes
# apart: pairing it does not cost the user's pairing the outcome it still owes.
print_owing kept 5 'kept ticket'
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
XDG_CONFIG_HOME="$work/trial-config" expect_exit 0 "$bridge" pair --server "$server" --name "Trial" "$code"
XDG_CONFIG_HOME="$work/trial-config" expect_exit 0 "$bridge" check
grep -q "Outcomes: 0 waiting to reach the server." "$work/out.log" || fail "the trial bridge counts the user's outcome"
expect_exit 0 "$bridge" check
grep -q "Outcomes: 1 waiting to reach the server." "$work/out.log" || fail "the user's owed outcome is gone"
"$bridge" run --headless >"$work/kept-again.log" 2>"$work/kept-again-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/kept-again.log" "Job 5: the server now knows it printed."
kill -TERM "$run_pid"; wait "$run_pid" || fail "the bridge did not stop cleanly"
echo "PASS"
