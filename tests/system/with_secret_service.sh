#!/bin/sh
# Runs a command on a private session bus with an unlocked GNOME keyring as its Secret Service. Home and
# XDG folders point into a temporary folder, so the user's own keyring and settings are never touched.
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap" >&2; exit 1; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT INT TERM
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No display: a keyring prompt must fail rather than wait for someone. Detection of a desktop is skipped.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION
export QTKEYCHAIN_BACKEND=libsecret
export KEYRING_LOG="$root/keyring.log"

# The daemon's output goes to a file: it outlives this shell briefly and must not hold the test's output open.
status=0
dbus-run-session -- sh -c '
    printf %s pw | gnome-keyring-daemon --unlock --components=secrets >"$KEYRING_LOG" 2>&1 ||
        { echo "gnome-keyring-daemon did not start:" >&2; cat "$KEYRING_LOG" >&2; exit 1; }
    exec "$@"' sh "$@" || status=$?
exit "$status"
