#!/usr/bin/env bash
# A paired `run --headless`, idle, has no Qt Gui, Qt Quick or interface library in its address space: a small
# box next to the printers never loads the desktop's libraries.
# Usage: headless_run_without_gui_test.sh BRIDGE DEVSERVER
set -euo pipefail
bridge=$1 devserver=$2

source "$(dirname "$0")/../support/script_lib.sh"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
"$bridge" pair --server "$server" "$code" >"$work/pair.log" 2>&1 || fail "pairing failed"

"$bridge" run --headless >"$work/run.log" 2>"$work/run-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/run.log" "Status: Idle"

maps=$(cat "/proc/$run_pid/maps")
grep -q "libApp" <<<"$maps" || fail "the maps do not list the logic library; is this the bridge?"
for library in libQt6Gui libQt6Quick libQt6Qml libquillbeam_ui; do
  if grep -q "$library" <<<"$maps"; then
    fail "run --headless mapped $library"
  fi
done

kill -TERM "$run_pid"
wait "$run_pid" || fail "run --headless did not stop cleanly"
echo "PASS"
