#!/usr/bin/env bash
# Takes the README's screenshots of the desktop application under Xvfb: the window, and the tray menu as a
# desktop draws it from the menu the application exports over D-Bus.
# Usage: tests/desktop/take_screenshots.sh BUILD_DIR OUT_DIR     (e.g. build/asan docs/screenshots)
set -euo pipefail
build=$(readlink -f "$1") out=$(readlink -f "$2")
if [ -z "${QUILLBEAM_SCREENSHOTS_INSIDE:-}" ]; then
  export QUILLBEAM_SCREENSHOTS_INSIDE=1
  exec bash "$(dirname "$0")/../support/with_display.sh" dbus-run-session -- "$0" "$@"
fi
bridge=$build/host/quillbeam_bridge probe=$build/tests/desktop/tray_probe
work=$(mktemp -d -t quillbeam-screenshots.XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" QUILLBEAM_HOST_TRACE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
wait_for() { for _ in $(seq 750); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done; echo "no '$2' in $1" >&2; exit 1; }

"$probe" watch "$work/items" >"$work/watcher.log" 2>&1 & pids+=($!)
wait_for "$work/watcher.log" watching
"$bridge" >"$work/app.log" 2>&1 & pids+=($!)
wait_for "$work/items" StatusNotifierItem
wait_for "$work/app.log" "received setStatus"
sleep 2 # the view's first frames
# The window's place on the screen (no window manager under Xvfb, so no frame around it).
geometry=$(xwininfo -root -tree | grep '"QuillBeam Bridge": ("quillbeam_bridge"' | head -n 1 \
           | sed -E 's/.* ([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+) .*/\3 \4 \1 \2/')
# shellcheck disable=SC2086 # four numbers
"$probe" grab "$out/desktop-window.png" $geometry
"$probe" render $(tail -n 1 "$work/items") "$out/desktop-tray-menu.png"
echo "$out/desktop-window.png $out/desktop-tray-menu.png"
