# The script tests' common ground. Source it first; it gives:
#   $work               a private folder, removed at exit
#   remember_pid PID    a process to stop at exit (sent SIGKILL, then waited for)
#   fail MESSAGE        prints the message and every *.log and *.calls file in $work, and exits 1
#   wait_for FILE TEXT [SECONDS]
#                       waits until a line of FILE matches the pattern TEXT (grep), or fails (default 15 s)
# A script may add its own clean-up to run before the library's: on_exit() { ...; }
work=$(mktemp -d -t "quillbeam-$(basename "${0%.sh}").XXXXXX")
_script_pids=()

remember_pid() { _script_pids+=("$1"); }

_script_cleanup() {
  if declare -F on_exit >/dev/null; then on_exit || true; fi
  for pid in "${_script_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap _script_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/*.calls; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

wait_for() {
  local file=$1 text=$2 seconds=${3:-15}
  local passes=$((seconds * 50))
  for _ in $(seq "$passes"); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.02
  done
  fail "no '$text' in $file"
}
