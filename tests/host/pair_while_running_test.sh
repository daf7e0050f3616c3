#!/usr/bin/env bash
# Paired again with `pair` while a headless bridge runs, then reloaded with SIGHUP, with an outcome owed:
# `pair` leaves the outbox to the running bridge, whose stopping run still knows the earlier credential and
# delivers the owed outcome with it; nothing is dropped and the ticket does not print again.
# Usage: pair_while_running_test.sh BRIDGE DEVSERVER EMULATOR
set -euo pipefail
bridge=$1 devserver=$2 emulator=$3

source "$(dirname "$0")/../support/script_lib.sh"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

printer_ip=127.0.0.99
"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
"$emulator" --listen "$printer_ip:9100" --out "$work/printed" >"$work/printer.log" 2>&1 & remember_pid $!
wait_for "$work/printer.log" "listening"
curl -fsS -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
  -d "{\"id\": 1, \"name\": \"Bar\", \"ip\": \"$printer_ip\", \"paper_width_mm\": 58}" >/dev/null
new_code() { curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/'; }
"$bridge" pair --server "$server" --name "Bar till" "$(new_code)" >"$work/pair.log" 2>&1 || fail "pair failed"

"$bridge" run --headless >"$work/run.log" 2>"$work/run-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/run.log" "Status: Idle"
curl -fsS -X POST "$server/admin/faults" -H 'Content-Type: application/json' \
  -d '{"path": "/api/bridge/print/jobs/*/ack", "status": 503}' >/dev/null
payload=$(printf 'owed ticket\n' | base64 -w0)
curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' \
  -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
wait_for "$work/run.log" "Job 1 printed, but the server could not be told."

# Paired again while it runs; the server answers acknowledgements again only once the pairing is stored.
"$bridge" pair --server "$server" --name "Bar till" "$(new_code)" >"$work/pair-again.log" 2>&1 ||
  fail "pairing again failed: $(cat "$work/pair-again.log")"
curl -fsS -X DELETE "$server/admin/faults" >/dev/null
kill -HUP "$run_pid"
wait_for "$work/run.log" "Reloading the settings"
wait_for "$work/run.log" "Job 1: the server now knows it printed." 20
curl -fsS "$server/admin/jobs" | grep -q '"id":1,[^}]*"state":"printed"' ||
  fail "the server did not record job 1 printed: $(curl -fsS "$server/admin/jobs")"
if grep -q "dropped" "$work/run.log"; then fail "an owed outcome was dropped: $(grep dropped "$work/run.log")"; fi
for _ in $(seq 200); do [ "$(grep -c 'Background bridge started' "$work/run.log")" -ge 2 ] && break; sleep 0.05; done
for _ in $(seq 200); do sed -n '/Reloading/,$p' "$work/run.log" | grep -q "Status: Idle" && break; sleep 0.05; done
sed -n '/Reloading/,$p' "$work/run.log" | grep -q "Status: Idle" || fail "no Idle after the reload"
kill -TERM "$run_pid"; wait "$run_pid" || fail "the bridge did not stop cleanly"
[ "$(cat "$work"/printed/* | grep -c 'owed ticket')" = 1 ] || fail "the owed ticket printed more than once"
echo "PASS"
