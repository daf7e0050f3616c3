#!/usr/bin/env bash
# One stuck outcome never stops the shop, as a user runs the bridge: against the reference server and two
# printer emulators on loopback, the server refuses one job's acknowledgement for good (500) while the
# other printer's tickets, and later ones of the same printer, print and are acknowledged as they come.
# (That the refused outcome goes once the server takes it is shown on virtual time.)
# Usage: stuck_outcome_test.sh BRIDGE DEVSERVER EMULATOR
set -euo pipefail
bridge=$1 devserver=$2 emulator=$3

source "$(dirname "$0")/../support/script_lib.sh"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

counter_ip=127.0.0.97 kitchen_ip=127.0.0.98
"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
"$emulator" --listen "$counter_ip:9100" --out "$work/counter" >"$work/counter.log" 2>&1 & remember_pid $!
"$emulator" --listen "$kitchen_ip:9100" --out "$work/kitchen" >"$work/kitchen.log" 2>&1 & remember_pid $!
wait_for "$work/counter.log" "listening"
wait_for "$work/kitchen.log" "listening"
curl -fsS -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
  -d "{\"id\": 1, \"name\": \"Counter\", \"ip\": \"$counter_ip\", \"paper_width_mm\": 58}" >/dev/null
curl -fsS -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
  -d "{\"id\": 2, \"name\": \"Kitchen\", \"ip\": \"$kitchen_ip\", \"paper_width_mm\": 80}" >/dev/null
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
"$bridge" pair --server "$server" --name "Till" "$code" >"$work/pair.log" 2>&1 || fail "pair failed"

queue() { # queue PRINTER TEXT
  local payload; payload=$(printf '%s\n' "$2" | base64 -w0)
  curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' \
    -d "{\"printer_id\": $1, \"escpos\": \"$payload\"}" >/dev/null
}
state_of() { curl -fsS "$server/admin/jobs" | grep -o "\"id\":$1,[^}]*" | grep -o '"state":"[a-z]*"'; }

"$bridge" run --headless >"$work/run.log" 2>"$work/run-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/run.log" "Status: Idle"
# Job 1's acknowledgement is refused for good.
curl -fsS -X POST "$server/admin/faults" -H 'Content-Type: application/json' \
  -d '{"path": "/api/bridge/print/jobs/1/ack", "status": 500}' >/dev/null
queue 1 'stuck counter ticket'
wait_for "$work/run.log" "Job 1 printed, but the server could not be told."

# Four more tickets for both printers while job 1's outcome keeps failing: each prints and is told at once.
for n in 2 3 4 5; do
  if [ $((n % 2)) = 0 ]; then queue 2 "kitchen ticket $n"; else queue 1 "counter ticket $n"; fi
  wait_for "$work/run.log" "Printed job $n" 10
done
for n in 2 3 4 5; do
  for _ in $(seq 100); do [ "$(state_of $n)" = '"state":"printed"' ] && break; sleep 0.05; done
  [ "$(state_of $n)" = '"state":"printed"' ] || fail "job $n is not printed on the server: $(state_of $n)"
done
[ "$(state_of 1)" = '"state":"claimed"' ] || fail "job 1 is not still owed: $(state_of 1)"
if grep -q "was not printed" "$work/run.log"; then fail "a ticket was left unprinted behind job 1's outcome"; fi
[ "$(cat "$work"/kitchen/* | grep -c 'kitchen ticket')" = 2 ] || fail "the kitchen did not print both of its tickets"
[ "$(cat "$work"/counter/* | grep -c 'counter ticket')" = 3 ] || fail "the counter did not print its three tickets once each"

kill -TERM "$run_pid"; wait "$run_pid" || fail "the bridge did not stop cleanly"
echo "PASS"
