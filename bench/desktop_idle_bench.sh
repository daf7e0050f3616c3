#!/usr/bin/env bash
# Desktop idle cost: CPU, memory and the time to show the window of the desktop application, paired and idle,
# beside the headless bridge and a well-known Qt tray application (Syncthing Tray) measured the same way.
# Runs itself under xvfb-run and dbus-run-session with a stand-in tray (tests/desktop/tray_probe), against the
# reference server on loopback; settings live in a temporary folder.
#   1. headless (`run --headless`)
#   2. the Keep Running agent (`--launchd-agent`) in the tray, its window never shown
#   3. the same copy after the tray menu's "Show QuillBeam Bridge" (the time to show is the first frame)
#   4. the same copy with its window closed, after the view is released (30 s after closing)
#   5. a copy started by hand, window shown
#   6. Syncthing Tray, idle in the same tray (installed with --no-install-recommends when missing)
# The copies run as an ordinary user, never root: started as root, the script goes on as the unprivileged
# user in $QUILLBEAM_BENCH_USER (default nobody) through setpriv, and creates no account.
# Usage: bench/desktop_idle_bench.sh [--seconds 60] [--no-syncthingtray] [--by-file] [BUILD_DIR]
#   (BUILD_DIR: default build/release; --by-file: after each copy, its RSS by mapped file, largest first)
# BUILD_DIR needs quillbeam_bridge, quillbeam_desktop, quillbeam-devserver and tray_probe.
set -euo pipefail
seconds=60
build=build/release
syncthingtray=1
by_file=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --no-syncthingtray) syncthingtray=0; shift ;;
    --by-file) by_file=1; shift ;;
    *) build=$1; shift ;;
  esac
done
cd "$(dirname "$0")/.."
bridge=$(readlink -f "$build/host/quillbeam_bridge")
devserver=$(readlink -f "$build/devserver/quillbeam-devserver")
probe=$(readlink -f "$build/tests/desktop/tray_probe")
[ -x "$bridge" ] && [ -x "$devserver" ] && [ -x "$probe" ] && [ -f "$(dirname "$bridge")/libquillbeam_desktop.so" ] \
  || { echo "Build first: cmake --build --preset release --target quillbeam_bridge quillbeam_desktop quillbeam-devserver tray_probe" >&2; exit 2; }

if [ -z "${QUILLBEAM_BENCH_INSIDE:-}" ]; then
  # The comparison application, from the distribution, without what it merely recommends (Syncthing itself).
  if [ "$syncthingtray" = 1 ] && ! command -v syncthingtray >/dev/null; then
    echo "Installing syncthingtray for the comparison (apt-get, --no-install-recommends)" >&2
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends syncthingtray >/dev/null
  fi
  export QUILLBEAM_BENCH_INSIDE=1
  args=(--seconds "$seconds"); [ "$syncthingtray" = 1 ] || args+=(--no-syncthingtray); [ "$by_file" = 0 ] || args+=(--by-file)
  if [ "$(id -u)" = 0 ]; then
    # Memory measured as root is not what a user gets: the kernel lets root do more with the libraries'
    # pages (root owns them). The user must be able to read the build folder.
    user=${QUILLBEAM_BENCH_USER:-nobody}
    group=$(id -gn "$user")
    exec setpriv --reuid="$user" --regid="$group" --clear-groups --inh-caps=-all \
      env HOME=/tmp xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "${args[@]}" "$build"
  fi
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "${args[@]}" "$build"
fi

[ "$(id -u)" != 0 ] || { echo "The measured copies never run as root." >&2; exit 2; }
work=$(mktemp -d -t quillbeam-desktop-bench.XXXXXX)
pids=()
cleanup() {
  local status=$?
  # A run that stopped half-way says where: the last lines of each copy's log.
  if [ "$status" != 0 ]; then
    echo "Stopped (exit status $status, line ${failed_line:-?}); the logs end with:" >&2
    for log in "$work"/*.log; do echo "== $log" >&2; tail -n 15 "$log" >&2; done
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"
}
trap 'failed_line=$LINENO' ERR
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" QUILLBEAM_HOST_TRACE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
wait_for() { # FILE PATTERN [SECONDS]
  local tries=$(( ${3:-30} * 50 ))
  for _ in $(seq "$tries"); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1
}

"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & pids+=($!)
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')
"$bridge" pair --server "$server" --name "Bench till" "$code" >/dev/null

"$probe" watch "$work/items" >"$work/watcher.log" 2>&1 & pids+=($!)
wait_for "$work/watcher.log" watching

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
pss_kb() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }
mb() { echo "$1 / 1024" | bc -l; }

# NAME PID: after 5 s of settling, CPU over $seconds, then RSS and PSS at the end.
sample() {
  local name=$1 pid=$2 t0 t1
  sleep 5
  # utime + stime of the whole process, threads that ended included (per-thread counters would lose them).
  t0=$(cpu_ticks "$pid")
  sleep "$seconds"
  t1=$(cpu_ticks "$pid")
  printf '| %s | %d ticks; %.3f s per minute | %.1f MB | %.1f MB | %.1f MB own, %.1f MB mapped files |\n' \
    "$name" $((t1 - t0)) "$(echo "($t1 - $t0) / $ticks * 60 / $seconds" | bc -l)" \
    "$(mb "$(status_kb "$pid" VmRSS)")" "$(mb "$(pss_kb "$pid")")" \
    "$(mb "$(status_kb "$pid" RssAnon)")" "$(mb "$(status_kb "$pid" RssFile)")"
  echo "$(status_kb "$pid" VmRSS)" >"$work/$3.rss"
  [ "$by_file" = 0 ] || by_file_of "$pid" >"$work/$3.by-file"
}
# RSS of PID by mapped file (anonymous memory by its kind), the 25 largest, in MB.
by_file_of() {
  awk '$1 ~ /^[0-9a-f]+-[0-9a-f]+$/ { name = NF >= 6 ? $6 : "[anonymous]"; next }
       $1 == "Rss:" { rss[name] += $2 }
       END { for (n in rss) if (rss[n] > 0) printf "%8.1f  %s\n", rss[n] / 1024, n }' "/proc/$1/smaps" |
    sort -rn | awk 'NR <= 25'
}
# The newest tray item after the N-th.
newest_item() {
  for _ in $(seq 500); do [ "$(wc -l < "$work/items")" -gt "$1" ] && break; sleep 0.02; done
  tail -n 1 "$work/items"
}
# Asks the window of PID to close as a window manager does (WM_DELETE_WINDOW); there is none under Xvfb.
close_window() {
  local id
  id=$(xdotool search --onlyvisible --pid "$1" | head -n 1)
  python3 - "$id" <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
display = x.XOpenDisplay(None)
window = int(sys.argv[1])
event = ClientMessage()
event.type = 33  # ClientMessage
event.window = window
event.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.format = 32
event.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
event.data[1] = 0  # CurrentTime
x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x.XFlush(display)
PY
}

echo "User:    $(id -un) (uid $(id -u)); the measured copies run as this user"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
echo "Load:    $(cut -d' ' -f1-3 /proc/loadavg); each window of $seconds s after 5 s of settling; tick = $((1000 / ticks)) ms"
echo "Scene graph: ${QT_QUICK_BACKEND:-the application default}"
echo
echo "| Process | CPU while idle | RSS | PSS | of the RSS |"
echo "|---|---|---|---|---|"

# 1. Headless.
"$bridge" run --headless >"$work/headless.log" 2>&1 & headless=$!; pids+=($headless)
wait_for "$work/headless.log" "Status: Idle"
sample "headless (run --headless)" "$headless" headless
kill -TERM "$headless"; wait "$headless" || true

# 2.-4. The agent: in the tray, then shown, then closed and released.
"$bridge" --launchd-agent >"$work/agent.log" 2>&1 & agent=$!; pids+=($agent)
wait_for "$work/agent.log" "\[host\] received setStatus"
item=$(newest_item 0)
sample "desktop agent in the tray, window never shown" "$agent" tray
"$probe" click $item "Show QuillBeam Bridge"
wait_for "$work/agent.log" "window shown after"
sample "desktop agent, window shown from the tray" "$agent" shown
close_window "$agent"
wait_for "$work/agent.log" "window released" 45
sample "desktop agent, window closed and released" "$agent" released
"$probe" click $item "Show QuillBeam Bridge"
wait_for "$work/agent.log" "window shown after.*view built"
kill -TERM "$agent"; wait "$agent" || true
show_first=$(grep -o 'window shown after [0-9]* ms' "$work/agent.log" | sed -n 1p | grep -o '[0-9]*')
show_again=$(grep -o 'window shown after [0-9]* ms' "$work/agent.log" | sed -n 2p | grep -o '[0-9]*')

# 5. Started by hand: the window shows at once.
"$bridge" >"$work/byhand.log" 2>&1 & byhand=$!; pids+=($byhand)
wait_for "$work/byhand.log" "window shown after"
sample "desktop started by hand, window shown" "$byhand" byhand
kill -TERM "$byhand"; wait "$byhand" || true
show_by_hand=$(grep -o 'window shown after [0-9]* ms' "$work/byhand.log" | head -n 1 | grep -o '[0-9]*')

# 6. Syncthing Tray with no Syncthing to talk to: its tray icon, idle.
if [ "$syncthingtray" = 1 ]; then
  items_before=$(wc -l < "$work/items")
  syncthingtray >"$work/syncthingtray.log" 2>&1 & other=$!; pids+=($other)
  for _ in $(seq 1500); do [ "$(wc -l < "$work/items")" -gt "$items_before" ] && break; sleep 0.02; done
  sample "Syncthing Tray $(dpkg-query -W -f='${Version}' syncthingtray 2>/dev/null), idle in the tray" "$other" other
  kill -TERM "$other"; wait "$other" || true
fi

echo
echo "Time to show the window (tray menu \"Show QuillBeam Bridge\" to the first frame, measured in the process):"
echo "  first show, view built: ${show_first} ms; shown again after the release, view built again: ${show_again} ms;"
echo "  started by hand, launch to the window's first frame (the view follows when the start-up is done): ${show_by_hand} ms"
if [ -f "$work/other.rss" ]; then
  printf 'RSS against Syncthing Tray: in the tray %.2f, window shown %.2f\n' \
    "$(echo "$(cat "$work/tray.rss") / $(cat "$work/other.rss")" | bc -l)" \
    "$(echo "$(cat "$work/byhand.rss") / $(cat "$work/other.rss")" | bc -l)"
fi
if [ "$by_file" = 1 ]; then
  for copy in tray shown released byhand; do
    [ -f "$work/$copy.by-file" ] || continue
    echo; echo "RSS by file, $copy (MB):"; cat "$work/$copy.by-file"
  done
fi
printf 'Released against tray-only: %+.1f MB RSS\n' "$(echo "($(cat "$work/released.rss") - $(cat "$work/tray.rss")) / 1024" | bc -l)"
