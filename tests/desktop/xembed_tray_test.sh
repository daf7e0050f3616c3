#!/usr/bin/env bash
# The tray icon in a panel that knows only the older X11 tray (XEmbed), tint2, on a private X display and
# session bus with no StatusNotifier watcher (run under with_display.sh and dbus-run-session): the panel started
# after the application still gets the icon, its window sits inside the panel's tray, a right click opens
# the menu where the keyboard or the mouse chooses an entry, a left click activates it, and a watcher that appears
# later takes the item over.
# Usage: xembed_tray_test.sh BRIDGE TRAY_PROBE
set -euo pipefail
bridge=$1 probe=$2
source "$(dirname "$0")/desktop_copies.sh"
cat > "$work/tint2rc" <<'RC'
panel_items = S
panel_position = bottom center horizontal
panel_size = 100% 32
systray_padding = 4 4 4
systray_icon_size = 22
RC
# The window's parent as the X server has it.
parent_of() { xwininfo -children -id "$1" | awk '/Parent window id:/ { print $4 }'; }
root=$(xwininfo -root | awk '/Window id:/ { print $4 }')

# Every window mapped on the root window, as the X server reports it.
xev -root -event substructure >"$work/root-events.log" 2>&1 & remember_pid $!

# The application first, in the tray (the agent copy shows no window); the panel a moment later.
start_copy agent --launchd-agent; agent=$last_pid
wait_for "$work/agent.log" "\[host\] received setStatus"
tint2 -c "$work/tint2rc" >"$work/tint2.log" 2>&1 & remember_pid $!
wait_for "$work/agent.log" "docked in the XEmbed tray"
icon=$(grep -o 'tray icon window 0x[0-9a-f]*' "$work/agent.log" | tail -n 1 | awk '{ print $4 }')
for _ in $(seq 250); do [ "$(parent_of "$icon")" != "$root" ] && break; sleep 0.02; done
[ "$(parent_of "$icon")" != "$root" ] || fail "the icon window $icon was not taken into the tray"
xwininfo -id "$icon" | grep -q 'Map State: IsViewable' || fail "the tray did not show the icon window"
# XEmbed: the tray maps the icon (XEMBED_MAPPED); the application never maps it on the root window first.
xprop -id "$icon" _XEMBED_INFO | grep -q '= 0x0, 0x1$' || fail "the icon's _XEMBED_INFO: $(xprop -id "$icon" _XEMBED_INFO)"
if grep -A1 '^MapNotify' "$work/root-events.log" | grep -q "window $icon,"; then
  fail "the icon window $icon was mapped on the root window"
fi

# A right click opens the menu; Down goes to "Show QuillBeam Bridge", then "Start", then "Stop".
xdotool mousemove --window "$icon" 8 8 click 3
wait_for "$work/agent.log" "tray menu shown"
menu=$(xdotool search --sync --onlyvisible --name "QuillBeam Bridge menu" | head -n 1)
[ -n "$menu" ] || fail "no menu on screen"
xdotool key Down Down Down Return
wait_for "$work/agent.log" "\[host\] sent menu.stop"
for _ in $(seq 250); do xdotool search --onlyvisible --name "QuillBeam Bridge menu" >/dev/null 2>&1 || break; sleep 0.02; done
xdotool search --onlyvisible --name "QuillBeam Bridge menu" >/dev/null 2>&1 && fail "the menu stayed open"

# The mouse chooses too: the first entry, "Show QuillBeam Bridge", shows the window.
xdotool mousemove --window "$icon" 8 8 click 3
menu=$(xdotool search --sync --onlyvisible --name "QuillBeam Bridge menu" | head -n 1)
xdotool mousemove --window "$menu" 40 12 click 1
wait_for "$work/agent.log" "window shown after" 30

# A left click on the icon is the item's activation (it brings the window forward).
xdotool mousemove --window "$icon" 8 8 click 1
wait_for "$work/agent.log" "tray icon clicked"

# A StatusNotifier watcher that starts later takes the item; the XEmbed icon leaves the tray.
"$probe" watch "$work/items" >"$work/watcher.log" 2>&1 & remember_pid $!
wait_for "$work/items" StatusNotifierItem
wait_for "$work/agent.log" "tray icon moves to the StatusNotifier watcher"
xwininfo -id "$icon" >/dev/null 2>&1 && fail "the XEmbed icon window is still there"
echo "xembed tray: ok"
