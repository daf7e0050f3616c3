#!/usr/bin/env bash
# Runs the Pusher conformance check against a fresh reference server.
# Usage: run_conformance.sh DEVSERVER_EXECUTABLE WORK_DIR
# The pinned npm packages are installed into WORK_DIR (with `npm ci`) when they are missing or the lock
# file changed; the server listens on 127.0.0.1 with free ports and is stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
devserver=$1
work=$2
mkdir -p "$work"
for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: scripts/bootstrap installs Node.js and npm" >&2
    exit 1
  fi
done

stamp="$work/node_modules/.quillbeam-package-lock.json"
if ! cmp -s "$here/package-lock.json" "$stamp" || ! cmp -s "$here/package.json" "$work/package.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund)
  cp "$here/package-lock.json" "$stamp"
fi

# A secret for this run only; it reaches the server and the script through the environment.
QUILLBEAM_REALTIME_SECRET=$(od -An -N20 -tx1 /dev/urandom | tr -d ' \n')
export QUILLBEAM_REALTIME_SECRET

out="$work/devserver.out"
log="$work/devserver.log"
: >"$out"
"$devserver" --listen 127.0.0.1:0 >"$out" 2>"$log" &
server_pid=$!
finish() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap finish EXIT

# The server prints its HTTP address, then its push service's, once both listen.
for _ in $(seq 1 100); do
  grep -q '^Realtime on ' "$out" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
url=$(sed -n 's/^Listening on //p' "$out")
if ! grep -q '^Realtime on ' "$out" || [ -z "$url" ]; then
  echo "The reference server did not start:" >&2
  cat "$out" "$log" >&2
  exit 1
fi

status=0
QUILLBEAM_SERVER_URL="$url" NODE_PATH="$work/node_modules" node "$here/pusher_conformance.js" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- reference server log" >&2
  cat "$log" >&2
fi
exit "$status"
