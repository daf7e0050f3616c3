#!/usr/bin/env bash
# The Debian package as a user gets it: packed by cpack from the tree this test run has built (the same
# steps scripts/package takes after its own optimised build), its control fields and file list checked,
# lintian, the manual page, the bash completion, the AppStream metainfo and the system unit's sandbox score
# checked, unpacked into a temporary root with dpkg -x, and run from there (--help, and the desktop
# application started offscreen and stopped with SIGTERM). Then, as root, installed with apt's dpkg into a
# throw-away copy of this system (an overlay in a mount namespace of its own, maintainer scripts run), where
# README's system-wide steps are followed against the reference server to a printed ticket, with the system
# unit started by a stand-in for systemd (systemd_unit_standin.py says what it applies).
# Usage: package_test.sh BUILD_DIR DEVSERVER EMULATOR
set -euo pipefail
build=$1 devserver=$2 emulator=$3
tests=$(cd "$(dirname "$0")" && pwd)
readme="$tests/../../README.md"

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
            /usr/lib/systemd/user/quillbeam-bridge.service /usr/lib/systemd/system/quillbeam-bridge.service \
            /usr/share/man/man1/quillbeam_bridge.1.gz /usr/share/bash-completion/completions/quillbeam_bridge \
            /usr/share/metainfo/com.quillbeam.quillbeamBridge.metainfo.xml; do
  grep -qx "$file" "$work/files" || fail "the package lacks $file"
done
grep -v '^/usr/' "$work/files" | grep -v '^/$' | grep -q . && fail "files outside /usr: $(grep -v '^/usr/' "$work/files")"
grep -E '(test|bench|devserver|emulator|chaos)' "$work/files" && fail "the package carries test or benchmark programs"

root="$work/root"
dpkg -x "$deb" "$root"
grep -qx 'MimeType=x-scheme-handler/quillbeam;' "$root/usr/share/applications/com.quillbeam.quillbeamBridge.desktop" \
  || fail "the desktop entry does not handle quillbeam: links"
for variant in user system; do
  grep -qx 'ExecStart=/usr/bin/quillbeam_bridge run --headless --wait-for-pairing' \
    "$root/usr/lib/systemd/$variant/quillbeam-bridge.service" || fail "the $variant unit does not start the installed program"
done

# The system unit's sandbox, as systemd rates it.
systemd-analyze security --offline=yes "$root/usr/lib/systemd/system/quillbeam-bridge.service" >"$work/security.log" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for quillbeam-bridge.service: \([0-9.]*\).*/\1/p' "$work/security.log")
[ -n "$score" ] || fail "systemd-analyze gave no score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || fail "the system unit's exposure is $score, above 2.5"
grep -qx 'UMask=0077' "$root/usr/lib/systemd/system/quillbeam-bridge.service" || fail "the system unit has no UMask=0077"

# The manual page renders; the completion offers the commands and each command's options.
MANWIDTH=100 man -l "$root/usr/share/man/man1/quillbeam_bridge.1.gz" >"$work/man.log" 2>&1 || fail "man failed"
grep -q "quillbeam_bridge - print a shop's cloud print jobs" "$work/man.log" || fail "the manual page has no NAME"
grep -q -- "--wait-for-pairing" "$work/man.log" || fail "the manual page does not describe --wait-for-pairing"
complete_line() { # WORDS...: what the completion offers for the last word
  bash -c '_init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${words[cword]}; prev=${words[cword-1]}; }
    compopt() { :; }; source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quillbeam_bridge; echo "${COMPREPLY[*]}"' \
    _ "$root/usr/share/bash-completion/completions/quillbeam_bridge" "$@"
}
[ "$(complete_line quillbeam_bridge pa)" = pair ] || fail "completion of 'pa': $(complete_line quillbeam_bridge pa)"
[ "$(complete_line quillbeam_bridge pair --s)" = "--server --system" ] || fail "completion of 'pair --s': $(complete_line quillbeam_bridge pair --s)"
[ "$(complete_line quillbeam_bridge status --)" = "--json --verbose" ] || fail "completion of 'status --'"

# Software centres' metainfo, and lintian: no errors, and each warning listed with its reason in README.
appstreamcli validate --no-net "$root/usr/share/metainfo/com.quillbeam.quillbeamBridge.metainfo.xml" >"$work/appstream.log" 2>&1 \
  || fail "appstreamcli validate failed"
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
grep -q '^E: ' "$work/lintian.log" && fail "lintian found errors"
accepted=$(sed -n '/^#### Lintian warnings/,/^#/p' "$readme" | sed -n 's/^- `\([a-z0-9-]*\)`.*/\1/p')
for tag in $(awk '/^W: / { print $3 }' "$work/lintian.log" | sort -u); do
  grep -qx "$tag" <<<"$accepted" || fail "lintian warns $tag, which README does not list"
done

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
unset HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR QT_QPA_PLATFORM QUILLBEAM_HOST_TRACE DBUS_SESSION_BUS_ADDRESS

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: installing the package into a throw-away root needs root"
  echo "PASS: $(basename "$deb")"
  exit 0
fi
bash "$tests/package_install_test.sh" "$deb" "$devserver" "$emulator" "$work" || fail "the installed system service failed"
echo "PASS: $(basename "$deb")"
