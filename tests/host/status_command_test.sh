#!/usr/bin/env bash
# The command line as an administrator meets it, against the reference server and a printer emulator on
# loopback: --version, usage errors, debug lines only when asked for, `status` (text, JSON and each exit
# code) against a running headless bridge, and the journal's priorities when systemd's JOURNAL_STREAM
# names the bridge's output.
# Usage: status_command_test.sh BRIDGE DEVSERVER EMULATOR
set -euo pipefail
bridge=$1 devserver=$2 emulator=$3

source "$(dirname "$0")/../support/script_lib.sh"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
unset RUNTIME_DIRECTORY JOURNAL_STREAM QUILLBEAM_DEBUG
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

# Runs a command; its exit status must be WANT. Standard output in out.log, standard error in err.log.
expect_exit() {
  local want=$1; shift
  local got=0
  "$@" >"$work/out.log" 2>"$work/err.log" || got=$?
  [ "$got" = "$want" ] || fail "$* exited $got, expected $want"
}
inject() { curl -fsS -X POST "$server/admin/faults" -H 'Content-Type: application/json' -d "$1" >/dev/null; }
start_bridge() { # NAME [ENV...]: a headless bridge, standard output in NAME.log, standard error in NAME-debug.log
  local name=$1; shift
  env "$@" "$bridge" run --headless >"$work/$name.log" 2>"$work/$name-debug.log" & run_pid=$!; remember_pid $run_pid
}
stop_bridge() { kill -TERM "$run_pid"; wait "$run_pid" || fail "the bridge did not stop cleanly"; }

expect_exit 0 "$bridge" --version
grep -qx "quillbeam_bridge [0-9][0-9.]*" "$work/out.log" || fail "--version printed: $(cat "$work/out.log")"

# Usage errors exit 2 and say what is wrong.
while IFS='|' read -r said args; do
  # shellcheck disable=SC2086 # the arguments of each case are split on purpose
  expect_exit 2 "$bridge" $args
  grep -qF -- "$said" "$work/err.log" || fail "'$args' did not say \"$said\""
done <<CASES
The server address must begin with https:// or http://.|pair --server ftp://x ABCD
The server address must begin with https:// or http://.|pair --server WS://shop.example ABCD
status takes no argument but --json.|status --yaml
status takes no argument but --json.|status --json extra
--verbose goes with a command|--verbose
Unknown command.|stats
CASES

# No bridge: the message goes to standard error, and --json still prints one JSON object, with "error".
expect_exit 5 "$bridge" status
grep -qx "No QuillBeam Bridge of this user is running." "$work/err.log" || fail "status without a bridge said: $(cat "$work/err.log")"
[ -s "$work/out.log" ] && fail "status without a bridge wrote to standard output: $(cat "$work/out.log")"
expect_exit 5 "$bridge" status --json
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r["status"] is None and "running" in r["error"], r' \
  "$work/out.log" || fail "status --json without a bridge printed: $(cat "$work/out.log")"

"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
printer_ip=127.0.0.94
"$emulator" --listen "$printer_ip:9100" --out "$work/printed" >"$work/printer.log" 2>&1 & remember_pid $!
wait_for "$work/printer.log" "listening"
curl -fsS -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
  -d "{\"id\": 1, \"name\": \"Bar\", \"ip\": \"$printer_ip\", \"paper_width_mm\": 58}" >/dev/null
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
expect_exit 0 "$bridge" pair --server "$server" --name "Bar till" "$code"

# Debug lines (here the secure store's fallback without a keyring) only with --verbose or QUILLBEAM_DEBUG=1.
while IFS='|' read -r shown args; do
  # shellcheck disable=SC2086
  expect_exit 0 env $args check
  if [ "$shown" = yes ]; then
    [ -s "$work/err.log" ] || fail "'$args check' wrote no debug line"
  else
    [ -s "$work/err.log" ] && fail "'$args check' wrote debug lines: $(cat "$work/err.log")"
  fi
done <<CASES
no|$bridge
yes|$bridge --verbose
yes|QUILLBEAM_DEBUG=1 $bridge
no|QUILLBEAM_DEBUG=0 $bridge
CASES

# A running headless bridge answers on its own socket.
start_bridge run
wait_for "$work/run.log" "Status: Idle"
[ -s "$work/run-debug.log" ] && fail "run --headless wrote debug lines: $(cat "$work/run-debug.log")"
payload=$(printf 'status test ticket\n' | base64 -w0)
curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
wait_for "$work/run.log" "Printed job 1"
socket="$XDG_RUNTIME_DIR/com.quillbeam.quillbeamBridge.headless.socket"
[ -S "$socket" ] || fail "no status socket at $socket"
expect_exit 0 "$bridge" status
grep -qx "QuillBeam Bridge (headless, process $run_pid): Idle" "$work/out.log" || fail "status said: $(cat "$work/out.log")"
grep -qx "Server: $server" "$work/out.log" || fail "status did not name the server: $(cat "$work/out.log")"
grep -qx "  Bar ($printer_ip): reachable, ready" "$work/out.log" || fail "status did not list the printer: $(cat "$work/out.log")"
grep -q "^  [0-9:]\{8\}  Printed job 1$" "$work/out.log" || fail "status showed no log line: $(cat "$work/out.log")"

expect_exit 0 "$bridge" status --json
python3 - "$work/out.log" "$run_pid" "$server" <<'PY' || fail "status --json: $(cat "$work/out.log")"
import json, sys
report = json.load(open(sys.argv[1]))
keys = ["version", "bridge", "pid", "status", "status_label", "running", "device", "business", "user", "server",
        "push_connected", "last_error", "printers", "log", "outcomes"]
assert list(report) == keys, list(report)
assert report["outcomes"] is None, report["outcomes"]
assert report["version"] == 1 and report["bridge"] == "headless" and report["pid"] == int(sys.argv[2])
assert report["status"] == "idle" and report["status_label"] == "Idle" and report["running"] is True
assert report["device"] == "Bar till" and report["server"] == sys.argv[3] and report["last_error"] is None
assert report["printers"] == [{"id": 1, "name": "Bar", "address": "127.0.0.94", "reachable": True, "status": "ready"}], report["printers"]
assert 1 <= len(report["log"]) <= 10 and all(isinstance(line, str) for line in report["log"])
PY
stop_bridge
[ -e "$socket" ] && fail "the status socket outlived the bridge"

# A bridge killed outright leaves its socket behind: `status` says none runs, and the next bridge takes
# the socket over.
start_bridge killed
wait_for "$work/killed.log" "Status: Idle"
kill -KILL "$run_pid"; wait "$run_pid" 2>/dev/null || true
expect_exit 5 "$bridge" status

# Under systemd (JOURNAL_STREAM names the output): every line carries its priority, debug lines included.
# A server that fails leaves the bridge offline (exit 3); one that refuses the credential, not paired (4).
while IFS='|' read -r fault label want line; do
  journal="$work/journal-$want.log"
  : >"$journal"
  inject "$fault"
  env JOURNAL_STREAM="$(stat -c '%d:%i' "$journal")" "$bridge" run --headless >>"$journal" 2>&1 & run_pid=$!; remember_pid $run_pid
  wait_for "$journal" "^<6>Status: $label"
  expect_exit "$want" "$bridge" status
  grep -qx "QuillBeam Bridge (headless, process $run_pid): $label" "$work/out.log" || fail "status said: $(cat "$work/out.log")"
  grep -q -- "$line" "$journal" || fail "no '$line' in $journal"
  stop_bridge
  curl -fsS -X DELETE "$server/admin/faults" >/dev/null
  grep -q "^<7>BridgeTaskHandler.onStart(starter: headless)" "$journal" || fail "no debug line at debug priority in $journal"
  if grep -vq "^<[3467]>" "$journal"; then fail "lines without a priority in $journal"; fi
done <<CASES
{"path": "/api/bridge/session", "status": 500}|Offline|3|^<6>[0-9:]\{8\}  Retrying in [0-9]*s.
{"path": "/api/bridge/session", "status": 401}|Not paired|4|^<3>[0-9:]\{8\}  This device is no longer authorised
CASES
grep -q "^<4>[0-9:]\{8\}  " "$work/journal-3.log" || fail "the failing server is not a warning in the journal"

# Something that answers on the desktop's socket but not with a report: asking failed (exit 1).
python3 - "$XDG_RUNTIME_DIR/com.quillbeam.quillbeamBridge.socket" >"$work/old-copy.log" 2>&1 <<'PY' & remember_pid $!
import os, socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(1)
print("listening", flush=True)
while True:
    connection, _ = server.accept()
    connection.recv(100)
    connection.sendall(b"ok 4242\n")
    connection.close()
PY
wait_for "$work/old-copy.log" listening
expect_exit 1 "$bridge" status
grep -qF "The running bridge (process 4242) does not answer status requests" "$work/err.log" || fail "status said: $(cat "$work/err.log")"
expect_exit 1 "$bridge" status --json
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert "4242" in r["error"], r' "$work/out.log" \
  || fail "status --json printed: $(cat "$work/out.log")"
rm -f "$XDG_RUNTIME_DIR/com.quillbeam.quillbeamBridge.socket"

# Names and messages from the server reach the terminal escaped and stay inside their JSON strings.
while IFS='|' read -r id name; do
  curl -fsS -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
    -d "{\"id\": $id, \"name\": \"$name\", \"paper_width_mm\": 58}" >/dev/null
done <<'CASES'
2|Kitchen\n<3>Disk failure
3|Bar\u001b[2J\u001b]0;owned\u0007
4|ok\rPrinted job 9
5|\u009b31mred \u202etxt.exe
CASES
start_bridge hostile
wait_for "$work/hostile.log" "Status: Idle"
expect_exit 0 "$bridge" status
if LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$work/out.log" "$work/hostile.log"; then
  fail "control characters reached the terminal: $(cat -A "$work/out.log")"
fi
if grep -q $'\xc2\x9b\|\xe2\x80\xae' "$work/out.log"; then fail "a C1 control or a bidi override reached the terminal"; fi
for shown in '  Kitchen\n<3>Disk failure: ' '  Bar\x1b[2J\x1b]0;owned\x07: ' '  ok\rPrinted job 9: ' '  \u009b31mred \u202etxt.exe: '; do
  grep -qF -- "$shown" "$work/out.log" || fail "status did not show '$shown' escaped: $(cat "$work/out.log")"
done
expect_exit 0 "$bridge" status --json
python3 - "$work/out.log" <<'PY' || fail "status --json with hostile names: $(cat "$work/out.log")"
import json, sys
text = open(sys.argv[1], "rb").read()
assert all(32 <= b < 127 or b == 10 for b in text), "not plain ASCII"
names = {p["id"]: p["name"] for p in json.loads(text)["printers"]}
assert names[2] == "Kitchen\n<3>Disk failure" and names[3] == "Bar\x1b[2J\x1b]0;owned\x07", names
assert names[4] == "ok\rPrinted job 9" and names[5] == "\x9b31mred \u202etxt.exe", names
PY
stop_bridge

# A session whose push authorisation address names another host: the credential never goes there; the
# bridge says so and prints by polling.
python3 - >"$work/collector.log" 2>&1 <<'PY' & remember_pid $!
import http.server
class Collector(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        print("request", self.path, dict(self.headers), flush=True)
        self.send_response(200); self.end_headers(); self.wfile.write(b'{"auth": "x:y"}')
server = http.server.HTTPServer(("127.0.0.2", 0), Collector)
print("listening", server.server_address[1], flush=True)
server.serve_forever()
PY
wait_for "$work/collector.log" listening
collector="http://127.0.0.2:$(awk '/listening/ { print $2 }' "$work/collector.log")"
curl -fsS -X POST "$server/admin/realtime/faults" -H 'Content-Type: application/json' \
  -d "{\"auth_endpoint\": \"$collector/broadcasting/auth\"}" >/dev/null
curl -fsS -X PUT "$server/admin/poll" -H 'Content-Type: application/json' -d '{"interval_seconds_no_push": 1}' >/dev/null
start_bridge elsewhere
wait_for "$work/elsewhere.log" "Push authorisation address is not on the paired server"
wait_for "$work/elsewhere.log" "Status: Idle"
payload=$(printf 'polled ticket\n' | base64 -w0)
curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
wait_for "$work/elsewhere.log" "Printed job 2"
stop_bridge
grep -q "^request" "$work/collector.log" && fail "the credential went to another host: $(cat "$work/collector.log")"
curl -fsS -X DELETE "$server/admin/realtime/faults" >/dev/null

# Root may ask any bridge on its status socket, as `sudo quillbeam_bridge status` asks the system service's;
# another user may not.
if [ "$(id -u)" = 0 ]; then
  service_home="$work/service"
  mkdir -p "$service_home/run" && cp -a "$XDG_CONFIG_HOME" "$service_home/config"
  chown -R 65534:65534 "$service_home" && chmod 0700 "$service_home/run" && chmod 0711 "$work"
  service_bridge=$(copy_for_other_users "$bridge")
  as_service=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  env HOME="$service_home" XDG_CONFIG_HOME="$service_home/config" RUNTIME_DIRECTORY="$service_home/run" \
    "${as_service[@]}" "$service_bridge" run --headless >"$work/service.log" 2>"$work/service-debug.log" & run_pid=$!
  remember_pid $run_pid
  wait_for "$work/service.log" "Status: Idle"
  chmod 0755 "$service_home"
  RUNTIME_DIRECTORY="$service_home/run" expect_exit 0 "$bridge" status
  grep -qx "QuillBeam Bridge (headless, process $run_pid): Idle" "$work/out.log" || fail "root's status said: $(cat "$work/out.log")"
  chmod 0777 "$service_home/run"   # the folder open, the socket still refuses another user
  RUNTIME_DIRECTORY="$service_home/run" XDG_RUNTIME_DIR= expect_exit 5 setpriv --reuid=65533 --regid=65533 --clear-groups -- "$service_bridge" status
  stop_bridge
else
  echo "SKIP: root's status of another user's bridge needs root"
fi
echo "PASS"
