#!/usr/bin/env bash
# `sudo -E` keeps the user's HOME: root must not run a bridge on the user's settings. run, pair, unpair and the
# desktop application refuse with a message that says why; status may still ask. Needs root (to make a
# folder of another user's); skipped otherwise.
# Usage: settings_owner_test.sh BRIDGE
set -euo pipefail
bridge=$1
source "$(dirname "$0")/../support/script_lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME/quillbeam" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
chown -R nobody "$HOME"

for command in "run --headless" "pair --server http://127.0.0.1:9 K7Q2M9" "unpair" "--launchd-agent"; do
  status=0
  # shellcheck disable=SC2086
  "$bridge" $command >"$work/out.log" 2>&1 </dev/null || status=$?
  [ "$status" = 1 ] || fail "'$command' on another user's settings exited $status"
  grep -q "settings folder $XDG_CONFIG_HOME/quillbeam belongs to nobody, but this runs as root" "$work/out.log" ||
    fail "'$command' did not say why: $(cat "$work/out.log")"
done
# Only asks: allowed (nothing runs here, so it says so in its own way).
"$bridge" status >"$work/status.log" 2>&1 || true
grep -q "belongs to" "$work/status.log" && fail "status was refused"
[ "$(stat -c %U "$XDG_CONFIG_HOME/quillbeam")" = nobody ] || fail "the settings folder changed hands"
[ -z "$(find "$HOME" -user root)" ] || fail "root left files in the user's home: $(find "$HOME" -user root)"
echo PASS
