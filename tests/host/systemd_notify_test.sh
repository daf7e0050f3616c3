#!/usr/bin/env bash
# What systemd hears from a headless bridge under Type=notify, through a real NOTIFY_SOCKET (a datagram
# socket this test binds and reads), and what `status` says meanwhile, against the reference server and a
# printer emulator on loopback:
# - unpaired: READY=1 with "Not paired: run …", `status` "Not paired" and exit 4, also after a reload;
# - a reload (SIGHUP) says "Reloading…" (RELOADING=1), then READY=1 with the status it ended in, and a stop
#   (SIGTERM) "Stopping…" (STOPPING=1): neither passes through "Not paired";
# - a waiting bridge whose lock another bridge of this user holds stays up, is READY=1 with "Another bridge
#   of this user is running (process N); waiting", answers `status`, and starts once the other has ended.
# Usage: systemd_notify_test.sh BRIDGE DEVSERVER EMULATOR
set -euo pipefail
bridge=$1 devserver=$2 emulator=$3

source "$(dirname "$0")/../support/script_lib.sh"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
unset RUNTIME_DIRECTORY JOURNAL_STREAM NOTIFY_SOCKET QUILLBEAM_DEBUG
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

expect_exit() { local want=$1; shift; local got=0; "$@" >"$work/out.log" 2>"$work/err.log" || got=$?; [ "$got" = "$want" ] || fail "$* exited $got, expected $want: $(cat "$work/out.log" "$work/err.log")"; }

# listen_notify NAME: systemd's end of NOTIFY_SOCKET at $work/NAME.sock; each datagram becomes one line of
# $work/NAME-notify.log, its assignments joined with ";".
listen_notify() {
  python3 - "$work/$1.sock" "$work/$1-notify.log" >"$work/$1-reader.log" 2>&1 <<'PY' & remember_pid $!
import socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
server.bind(sys.argv[1])
out = open(sys.argv[2], "a", buffering=1)
print("listening", flush=True)
while True:
    out.write(server.recv(4096).decode().strip("\n").replace("\n", ";") + "\n")
PY
  wait_for "$work/$1-reader.log" listening
}
# start_unit NAME [ENV...]: a bridge as the units run it, telling $work/NAME.sock; output in NAME.log.
start_unit() {
  local name=$1; shift
  listen_notify "$name"
  env NOTIFY_SOCKET="$work/$name.sock" "$@" "$bridge" run --headless --wait-for-pairing \
    >"$work/$name.log" 2>"$work/$name-debug.log" & unit_pid=$!; remember_pid $unit_pid
}
# after FILE PATTERN: the lines of FILE after the last that matches PATTERN.
after() { awk -v pattern="$2" '$0 ~ pattern { kept = ""; next } { kept = kept $0 "\n" } END { printf "%s", kept }' "$1"; }
job() { curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' \
          -d "{\"printer_id\": 1, \"escpos\": \"$(printf '%s\n' "$1" | base64 -w0)\"}" >/dev/null; }

"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
printer_ip=127.0.0.89
"$emulator" --listen "$printer_ip:9100" --out "$work/printed" >"$work/printer.log" 2>&1 & remember_pid $!
wait_for "$work/printer.log" "listening"
curl -fsS -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
  -d "{\"id\": 1, \"name\": \"Bar\", \"ip\": \"$printer_ip\", \"paper_width_mm\": 58}" >/dev/null

# Unpaired: ready at once, saying how to pair; `status` says "Not paired" and exits 4, a reload too.
not_paired="Not paired: run quillbeam_bridge pair --server URL CODE"
start_unit first; first=$unit_pid
wait_for "$work/first-notify.log" "^READY=1;STATUS=$not_paired$"
expect_exit 4 "$bridge" status
grep -qx "QuillBeam Bridge (headless, process $first): Not paired" "$work/out.log" || fail "status said: $(cat "$work/out.log")"
expect_exit 4 "$bridge" status --json
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r["status"] == "notPaired" and r["running"] is False, r' \
  "$work/out.log" || fail "status --json of an unpaired bridge: $(cat "$work/out.log")"
: >"$work/first-notify.log"
kill -HUP "$first"
wait_for "$work/first-notify.log" "^READY=1;STATUS=$not_paired$"
head -n 1 "$work/first-notify.log" | grep -qx "RELOADING=1;MONOTONIC_USEC=[0-9]*;STATUS=Reloading…" ||
  fail "the reload began with: $(cat "$work/first-notify.log")"
expect_exit 4 "$bridge" status

# Paired: the waiting bridge starts. A reload shows "Reloading…" and ends ready and idle, never unpaired.
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
expect_exit 0 "$bridge" pair --server "$server" --name "Bar till" "$code"
wait_for "$work/first-notify.log" "^STATUS=Idle$"
expect_exit 0 "$bridge" status
grep -qx "QuillBeam Bridge (headless, process $first): Idle" "$work/out.log" || fail "status said: $(cat "$work/out.log")"
: >"$work/first-notify.log"
kill -HUP "$first"
wait_for "$work/first-notify.log" "^READY=1;STATUS=Idle$"
reload=$(cat "$work/first-notify.log")
head -n 1 <<<"$reload" | grep -qx "RELOADING=1;MONOTONIC_USEC=[0-9]*;STATUS=Reloading…" || fail "the reload began with: $reload"
grep -q "Not paired\|Starting" <<<"$reload" && fail "systemd heard during the reload: $reload"
after "$work/first.log" "Reloading the settings" | grep -qx "Status: Idle" || fail "no Idle line after the reload"
after "$work/first.log" "Reloading the settings" | grep -q "Status: Not paired" && fail "the reload logged 'Not paired'"

# A second bridge as a unit runs it (its own runtime folder), while the first holds the one-bridge lock.
mkdir -m 700 "$work/unit-run"
start_unit second RUNTIME_DIRECTORY="$work/unit-run"; second=$unit_pid
waiting="Another bridge of this user is running (process $first); waiting"
wait_for "$work/second-notify.log" "^READY=1;STATUS=$waiting$"
RUNTIME_DIRECTORY="$work/unit-run" expect_exit 0 "$bridge" status
grep -qx "QuillBeam Bridge (headless, process $second): $waiting" "$work/out.log" || fail "the waiting bridge's status: $(cat "$work/out.log")"
grep -q "Background bridge started" "$work/second.log" && fail "the second bridge started beside the first"

# The first stops: "Stopping…", nothing after it, no "Not paired" in its log. The second takes over.
kill -TERM "$first"
wait "$first" || fail "the first bridge did not stop cleanly"
wait_for "$work/first-notify.log" "^STOPPING=1;STATUS=Stopping…$"
tail -n 1 "$work/first-notify.log" | grep -qx "STOPPING=1;STATUS=Stopping…" || fail "the stop told systemd: $(cat "$work/first-notify.log")"
after "$work/first.log" "Stopping: finishing" | grep -q "Status:" && fail "the stop logged a status: $(cat "$work/first.log")"
wait_for "$work/second.log" "Background bridge started"
wait_for "$work/second-notify.log" "^STATUS=Idle$"
RUNTIME_DIRECTORY="$work/unit-run" expect_exit 0 "$bridge" status
grep -qx "QuillBeam Bridge (headless, process $second): Idle" "$work/out.log" || fail "status after the take-over: $(cat "$work/out.log")"
job "after the take-over"
wait_for "$work/second.log" "Printed job 1"
kill -TERM "$second"
wait "$second" || fail "the second bridge did not stop cleanly"
[ "$(cat "$work"/printed/*)" = "after the take-over" ] || fail "the printer received other bytes"
echo "PASS"
