#!/usr/bin/env bash
# Desktop idle cost: CPU and memory of the desktop application, paired and idle, with its window hidden
# (started as the Keep Running agent, which stays in the tray) and shown (started by hand), beside the
# headless bridge measured the same way. Runs itself under xvfb-run and dbus-run-session, against the
# reference server on loopback; settings live in a temporary folder.
# Usage: bench/desktop_idle_bench.sh [--seconds 60] [BUILD_DIR]     (default build/release)
set -euo pipefail
seconds=60
build=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
cd "$(dirname "$0")/.."
bridge=$(readlink -f "$build/host/quillbeam_bridge")
devserver=$(readlink -f "$build/devserver/quillbeam-devserver")
[ -x "$bridge" ] && [ -x "$devserver" ] && [ -f "$(dirname "$bridge")/libquillbeam_desktop.so" ] \
  || { echo "Build first: cmake --build --preset release --target quillbeam_bridge quillbeam-devserver" >&2; exit 2; }

if [ -z "${QUILLBEAM_BENCH_INSIDE:-}" ]; then
  export QUILLBEAM_BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" --seconds "$seconds" "$build"
fi

work=$(mktemp -d -t quillbeam-desktop-bench.XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" QUILLBEAM_HOST_TRACE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
wait_for() { for _ in $(seq 1500); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done; echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1; }

"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & pids+=($!)
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
"$bridge" pair --server "$server" --name "Bench till" "$code" >/dev/null

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
pss_kb() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }

# NAME READY-LINE ARGS...: starts a bridge, waits until it is idle, measures for $seconds and stops it.
measure() {
  local name=$1 ready=$2; shift 2
  "$bridge" "$@" >"$work/$name.log" 2>&1 &
  local pid=$!; pids+=($pid)
  wait_for "$work/$name.log" "$ready"
  sleep 5 # start-up work (first probe, push subscription) settles
  local t0 t1
  # utime + stime of the whole process, threads that ended included (per-thread counters would lose them).
  t0=$(cpu_ticks "$pid")
  sleep "$seconds"
  t1=$(cpu_ticks "$pid")
  printf '| %s | %d ticks; %.3f s per minute | %.1f MB | %.1f MB (own %.1f MB, mapped files %.1f MB, Pss %.1f MB) |\n' \
    "$name" $((t1 - t0)) "$(echo "($t1 - $t0) / $ticks * 60 / $seconds" | bc -l)" \
    "$(echo "$(status_kb "$pid" VmRSS) / 1024" | bc -l)" "$(echo "$(status_kb "$pid" VmHWM) / 1024" | bc -l)" \
    "$(echo "$(status_kb "$pid" RssAnon) / 1024" | bc -l)" "$(echo "$(status_kb "$pid" RssFile) / 1024" | bc -l)" \
    "$(echo "$(pss_kb "$pid") / 1024" | bc -l)"
  kill -TERM "$pid"; wait "$pid" || true
}

echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
echo "Load:    $(cut -d' ' -f1-3 /proc/loadavg); window of $seconds s after 5 s of settling; tick = $((1000 / ticks)) ms"
echo "| Process | CPU while idle | RSS | Peak RSS (VmHWM) |"
echo "|---|---|---|---|"
measure "headless (run --headless)" "Status: Idle" run --headless
measure "desktop, window hidden (--launchd-agent)" "\[host\] received setStatus" --launchd-agent
measure "desktop, window shown" "\[host\] received setStatus" 
