# Shared by the desktop tests that start the application as separate processes: a private home and runtime
# folder, a stand-in systemctl, and helpers to start copies, wait for their lines and find their windows.
# Sourced with $bridge set; sets $work.
work=$(mktemp -d -t quillbeam-desktop-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QUILLBEAM_HOST_TRACE=1 QUILLBEAM_SYSTEMCTL="$work/systemctl"
printf '#!/bin/sh\necho "$*" >> "%s/systemctl.calls"\nexit 0\n' "$work" > "$work/systemctl" && chmod +x "$work/systemctl"

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done; exit 1; }
# Polls (20 ms steps, at most 15 s) until the file has a line matching the pattern.
wait_for() { for _ in $(seq 750); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done; fail "no '$2' in $1"; }
# True while the process exists and has not ended (a stopped process counts as running).
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1; [[ $state != Z* ]]; }
wait_exit() { # PID: waits for the process to end (at most 20 s) and checks its status is 0
  local status=0
  for _ in $(seq 1000); do alive "$1" || break; sleep 0.02; done
  alive "$1" && fail "process $1 did not exit"
  wait "$1" || status=$?
  [ "$status" = 0 ] || fail "process $1 exited with $status"
}
start_copy() { # NAME ARGS...: starts a copy in the background, its output in NAME.log
  local name=$1; shift
  "$bridge" "$@" >"$work/$name.log" 2>&1 & pids+=($!)
  last_pid=$!
}
running_copies() { local n=0; for pid in "${pids[@]}"; do alive "$pid" && n=$((n + 1)); done; echo $n; }
# The first window of the process that is on screen (mapped), as X sees it; fails after 15 s.
mapped_window() {
  local wid
  for _ in $(seq 750); do
    for wid in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
      xwininfo -id "$wid" | grep -q 'Map State: IsViewable' && { echo "$wid"; return 0; }
    done
    sleep 0.02
  done
  fail "process $1 shows no window"
}
