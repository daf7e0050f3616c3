#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb, one 1280x800 screen of 24 bits) and stops the server after it.
# Usage: with_display.sh COMMAND [ARGS...]
#
# Made for tests that run at the same time as others (ctest -j) on a busy machine:
# - The server picks a free display number itself (-displayfd) and takes it in the same step, so two tests
#   started together never share a display (xvfb-run -a looks for a free number first and starts later).
# - It writes that number only once it accepts connections: nothing connects to a server not yet there.
# - -noreset: an X server by default resets when its last client leaves, and a client that was still being
#   set up at that moment loses its connection ("could not connect to display"). A test whose program quits
#   and whose next program starts at once hits that whenever the server is slow to see the first one go.
# - An authorisation cookie of this run only, in XAUTHORITY.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: with_display.sh COMMAND [ARGS...]" >&2; exit 2; }
# Neither the server nor the command inherits descriptors beyond the standard three (such as the shared test
# lock's, which flock passes down through ctest): a process left behind would keep them. 255 is bash's own.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  case $fd in 0 | 1 | 2 | 255) ;; *) eval "exec $fd>&-" 2>/dev/null || true ;; esac
done

dir=$(mktemp -d -t quillbeam-display.XXXXXX)
server=
stop_server() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap stop_server EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server reads every cookie in its file, whatever display it is listed for; the client looks one up by
# its display's number, added below once the server has said which it took.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export XAUTHORITY="$dir/Xauthority"
touch "$XAUTHORITY"
xauth -q add :0 MIT-MAGIC-COOKIE-1 "$cookie"
mkfifo "$dir/display"
Xvfb -displayfd 3 -noreset -nolisten tcp -auth "$XAUTHORITY" -screen 0 1280x800x24 \
  3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
server=$!
number=
read -r -t 30 number <"$dir/display" || true
if ! [[ $number =~ ^[0-9]+$ ]]; then
  echo "with_display.sh: Xvfb did not start a display within 30 s:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
xauth -q add ":$number" MIT-MAGIC-COOKIE-1 "$cookie"
export DISPLAY=":$number"

status=0
"$@" || status=$?
exit "$status"
