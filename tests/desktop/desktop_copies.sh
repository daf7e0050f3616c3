# Shared by the desktop tests that start the application as separate processes, on top of the script
# library: a private home and runtime folder, a stand-in systemctl, and helpers to start copies, wait for
# their ends and find their windows. Sourced with $bridge set.
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_lib.sh"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QUILLBEAM_HOST_TRACE=1 QUILLBEAM_SYSTEMCTL="$work/systemctl"
printf '#!/bin/sh\necho "$*" >> "%s/systemctl.calls"\nexit 0\n' "$work" > "$work/systemctl" && chmod +x "$work/systemctl"

# The copies started so far, for counting the live ones.
copies=()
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
  "$bridge" "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  remember_pid "$last_pid"
  copies+=("$last_pid")
}
running_copies() { local n=0; for pid in "${copies[@]}"; do alive "$pid" && n=$((n + 1)); done; echo $n; }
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
