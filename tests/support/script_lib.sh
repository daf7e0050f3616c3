# The script tests' common ground. Source it first; it gives:
#   $work               a private folder, removed at exit
#   remember_pid PID    a process to stop at exit (sent SIGKILL, then waited for)
#   fail MESSAGE        prints the message and every *.log and *.calls file in $work, and exits 1
#   wait_for FILE TEXT [SECONDS]
#                       waits until a line of FILE matches the pattern TEXT (grep), or fails (default 15 s)
#   copy_for_other_users PROGRAM
#                       prints the path of a copy of PROGRAM, with the build's libraries it loads, that any user
#                       may run (for a test that runs it as another user)
# A script may add its own clean-up to run before the library's: on_exit() { ...; }
# Descriptors beyond the standard three that the test was handed are closed first, so no program it starts
# holds them: flock passes the shared test lock's descriptor down through ctest, and a program left behind by
# a test that was killed kept the lock taken for every later run. (255 is bash's own, the script it reads.)
for _fd in /proc/$$/fd/*; do
  _fd=${_fd##*/}
  case $_fd in 0 | 1 | 2 | 255) ;; *) eval "exec $_fd>&-" 2>/dev/null || true ;; esac
done
unset _fd
work=$(mktemp -d -t "quillbeam-$(basename "${0%.sh}").XXXXXX")
_script_pids=()

remember_pid() { _script_pids+=("$1"); }

_script_cleanup() {
  if declare -F on_exit >/dev/null; then on_exit || true; fi
  for pid in "${_script_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # A test may leave folders of its own read-only (settings it must not be able to change): an ordinary user
  # could not remove what is inside them.
  chmod -R u+rwX "$work" 2>/dev/null || true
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

# The build tree may sit where only its owner can enter (a clone in /root, or in a folder from mktemp -d), so
# a program run as another user gets a copy in $work: the program, the libraries it loads from outside the
# system's library folders, and a launcher that points the dynamic loader at them (the copy's own run path
# still names the build tree). The launcher replaces itself with the program, so the process keeps its id.
copy_for_other_users() {
  local program=$1 copy="$work/for-other-users/$(basename "$1")" lib
  mkdir -p "$copy"
  cp "$program" "$copy/"
  while read -r lib; do
    case $lib in /lib/* | /lib64/* | /usr/lib/* | /usr/lib64/* | /usr/local/lib/*) ;; *) cp "$lib" "$copy/" ;; esac
  done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
  printf '#!/bin/bash\nLD_LIBRARY_PATH=%q exec %q "$@"\n' "$copy" "$copy/$(basename "$program")" >"$copy.sh"
  chmod -R a+rX "$work/for-other-users" && chmod a+x "$copy.sh" && chmod 0711 "$work"
  echo "$copy.sh"
}
