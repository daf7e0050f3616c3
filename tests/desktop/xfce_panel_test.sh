#!/usr/bin/env bash
# The tray item in a real panel that shows both kinds of tray icon, xfce4-panel's status tray, started after
# the application (as at a login where the panel comes up late), on a private X display and session bus (run
# under with_display.sh and dbus-run-session): the panel's StatusNotifierWatcher lists the application's item, and
# any XEmbed icon the application made while waiting has left the panel's tray.
# Usage: xfce_panel_test.sh BRIDGE
set -euo pipefail
bridge=$1
source "$(dirname "$0")/desktop_copies.sh"
# One panel with the status tray only; without a configuration the panel asks what to do at its first start.
xml="$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
mkdir -p "$xml"
cat > "$xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=640;y=784"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
# A keyring of the test's own, before the application asks the bus for one (the bus would start one in the
# real home folder).
printf %s pw | gnome-keyring-daemon --unlock --components=secrets >"$work/keyring.log" 2>&1 || fail "no keyring"
registered() {
  dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems \
    2>/dev/null | grep -q "org.kde.StatusNotifierItem-$1-"
}

start_copy agent --launchd-agent; agent=$last_pid
wait_for "$work/agent.log" "\[host\] received setStatus"
xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 & remember_pid $!
wait_for "$work/agent.log" "status item registered with the tray" 30
for _ in $(seq 250); do registered "$agent" && break; sleep 0.02; done
registered "$agent" || fail "the panel's watcher does not list the item"
# Had the XEmbed tray come up first, the icon went there and has moved: no window of ours is left in it.
if icon=$(grep -o 'tray icon window 0x[0-9a-f]*' "$work/agent.log" | tail -n 1 | awk '{ print $4 }') && [ -n "$icon" ]; then
  wait_for "$work/agent.log" "tray icon moves to the StatusNotifier watcher"
  xwininfo -id "$icon" >/dev/null 2>&1 && fail "the XEmbed icon window is still there"
fi
kill -TERM "$agent"
wait_exit "$agent"
echo "xfce4-panel: ok"
