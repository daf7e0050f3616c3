#!/usr/bin/env bash
# The Debian package as a user gets it: packed by cpack from the tree this test run has built (the same
# steps scripts/package takes after its own optimised build), its control fields and file list checked,
# unpacked into a temporary root with dpkg -x, and run from there (--help, and the desktop application
# started offscreen and stopped with SIGTERM).
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1

source "$(dirname "$0")/../support/script_lib.sh"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pack" >"$work/cpack.log" 2>&1) \
  || fail "cpack failed"
deb=$(ls "$work"/pack/quillbeam-bridge_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || fail "cpack made no package"

[ "$(dpkg-deb -f "$deb" Package)" = quillbeam-bridge ] || fail "wrong package name"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6core6 "libqt6gui6 (>= 6.4.2)" libqt6quick6 qml6-module-qtquick-controls qt6-qpa-plugins libsecret-1-0; do
  grep -qF "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
# No Qt internals are used, so no upper bound keeps a Qt update from installing.
grep -qF "libqt6gui6 (<<" <<<"$depends" && fail "Depends bounds Qt Gui from above: $depends"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/files"
for file in /usr/bin/quillbeam_bridge /usr/lib/quillbeam-bridge/libApp.so /usr/lib/quillbeam-bridge/libquillbeam_desktop.so \
            /usr/lib/quillbeam-bridge/libquillbeam_embedding.so /usr/lib/quillbeam-bridge/libquillbeam_embedding_view.so \
            /usr/lib/quillbeam-bridge/libquillbeam_desktop_view.so /usr/lib/quillbeam-bridge/libquillbeam_ui_models.so \
            /usr/share/applications/com.quillbeam.quillbeamBridge.desktop /usr/share/icons/hicolor/scalable/apps/quillbeam-bridge.svg \
            /usr/lib/systemd/user/quillbeam-bridge.service /usr/lib/systemd/system/quillbeam-bridge.service; do
  grep -qx "$file" "$work/files" || fail "the package lacks $file"
done
grep -v '^/usr/' "$work/files" | grep -v '^/$' | grep -q . && fail "files outside /usr: $(grep -v '^/usr/' "$work/files")"
grep -E '(test|bench|devserver|emulator|chaos)' "$work/files" && fail "the package carries test or benchmark programs"

root="$work/root"
dpkg -x "$deb" "$root"
grep -qx 'MimeType=x-scheme-handler/quillbeam;' "$root/usr/share/applications/com.quillbeam.quillbeamBridge.desktop" \
  || fail "the desktop entry does not handle quillbeam: links"
grep -qx 'ExecStart=/usr/bin/quillbeam_bridge run --headless' "$root/usr/lib/systemd/user/quillbeam-bridge.service" \
  || fail "the user unit does not start the installed program"

# The installed program finds its own libraries in the unpacked tree, not in the build tree.
export LD_LIBRARY_PATH=
"$root/usr/bin/quillbeam_bridge" --help >"$work/help.log" || fail "--help failed"
grep -q "Usage: quillbeam_bridge" "$work/help.log" || fail "--help printed no usage"
libapp=$(ldd "$root/usr/bin/quillbeam_bridge" | awk '/libApp/ { print $3 }')
[ "$(readlink -f "$libapp")" = "$(readlink -f "$root/usr/lib/quillbeam-bridge/libApp.so")" ] \
  || fail "libApp does not come from the package: $libapp"

# The desktop application loads its library and view from the unpacked tree and quits on SIGTERM.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
export QUILLBEAM_HOST_TRACE=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$root/usr/bin/quillbeam_bridge" >"$work/desktop.log" 2>&1 & app=$!; remember_pid $app
wait_for "$work/desktop.log" "\[host\] received setStatus"
grep -q "not installed" "$work/desktop.log" && fail "the desktop library was not found"
kill -TERM "$app"
status=0; wait "$app" || status=$?
[ "$status" = 0 ] || fail "the installed desktop application exited with $status"
echo "PASS: $(basename "$deb")"
