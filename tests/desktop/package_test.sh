#!/usr/bin/env bash
# The two Debian packages as a user gets them: packed by cpack from the tree this test run has built (the
# same steps scripts/package takes after its own optimised build), their control fields and file lists
# checked (the headless package carries no GUI library and depends on none), lintian, the manual page, the
# bash completion, the AppStream metainfo and the system unit's sandbox score checked, unpacked into a
# temporary root with dpkg -x, and run from there (--help, and the desktop application started offscreen and
# stopped with SIGTERM). Then, as root, the headless package under a real systemd: package_systemd_test.sh
# boots a Debian 12 container and follows README's system-wide steps to a printed ticket, an upgrade and a
# purge. Where no container can boot, the line it prints says why and package_install_test.sh runs instead
# (installed into an overlay of this system, the unit started by a stand-in for systemd).
# Usage: package_test.sh BUILD_DIR DEVSERVER EMULATOR
set -euo pipefail
build=$1 devserver=$2 emulator=$3
tests=$(cd "$(dirname "$0")" && pwd)
readme="$tests/../../README.md"

source "$(dirname "$0")/../support/script_lib.sh"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pack" >"$work/cpack.log" 2>&1) \
  || fail "cpack failed"
deb=$(ls "$work"/pack/quillbeam-bridge_*.deb 2>/dev/null | head -n 1)
desktop_deb=$(ls "$work"/pack/quillbeam-bridge-desktop_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] && [ -f "$desktop_deb" ] || fail "cpack did not make both packages: $(ls "$work/pack")"

[ "$(dpkg-deb -f "$deb" Package)" = quillbeam-bridge ] || fail "wrong package name"
[ "$(dpkg-deb -f "$desktop_deb" Package)" = quillbeam-bridge-desktop ] || fail "wrong desktop package name"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6core6 libqt6network6 libqt6websockets6 libqt6dbus6 adduser; do
  grep -qF "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
# Headless: no GUI library, and the keyring only suggested (a system service keeps its pairing in a file).
for gui in libqt6gui6 libqt6quick6 qml6-module qt6-qpa-plugins libxcb gnome-keyring kwallet libsecret; do
  grep -qF "$gui" <<<"$depends $(dpkg-deb -f "$deb" Recommends)" && fail "the headless package needs $gui"
done
desktop_depends=$(dpkg-deb -f "$desktop_deb" Depends)
grep -qF "quillbeam-bridge (= $version)" <<<"$desktop_depends" || fail "the desktop package does not depend on this build"
for needed in "libqt6gui6 (>= 6.4.2)" libqt6quick6 qml6-module-qtquick-controls qt6-qpa-plugins libsecret-1-0; do
  grep -qF "$needed" <<<"$desktop_depends" || fail "the desktop package's Depends lacks $needed"
done
# No Qt internals are used, so no upper bound keeps a Qt update from installing.
grep -qF "libqt6gui6 (<<" <<<"$desktop_depends" && fail "Depends bounds Qt Gui from above: $desktop_depends"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/files"
dpkg-deb -c "$desktop_deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/desktop-files"
for file in /usr/bin/quillbeam_bridge /usr/lib/quillbeam-bridge/libApp.so /usr/lib/quillbeam-bridge/libquillbeam_embedding.so \
            /usr/lib/systemd/user/quillbeam-bridge.service /usr/lib/systemd/system/quillbeam-bridge.service \
            /usr/share/man/man1/quillbeam_bridge.1.gz /usr/share/bash-completion/completions/quillbeam_bridge \
            /usr/share/polkit-1/rules.d/50-quillbeam-bridge.rules /usr/share/doc/quillbeam-bridge/copyright; do
  grep -qx "$file" "$work/files" || fail "the headless package lacks $file"
done
for file in /usr/lib/quillbeam-bridge/libquillbeam_desktop.so /usr/lib/quillbeam-bridge/libquillbeam_embedding_view.so \
            /usr/lib/quillbeam-bridge/libquillbeam_desktop_view.so /usr/lib/quillbeam-bridge/libquillbeam_ui_models.so \
            /usr/share/applications/com.quillbeam.quillbeamBridge.desktop /usr/share/icons/hicolor/scalable/apps/quillbeam-bridge.svg \
            /usr/share/metainfo/com.quillbeam.quillbeamBridge.metainfo.xml /usr/share/doc/quillbeam-bridge-desktop/copyright; do
  grep -qx "$file" "$work/desktop-files" || fail "the desktop package lacks $file"
done
sort "$work/files" "$work/desktop-files" | grep -v '/$' | uniq -d | grep . && fail "both packages carry the files above"
cat "$work/files" "$work/desktop-files" | grep -v '^/usr/' | grep -v '^/$' | grep -q . && fail "files outside /usr"
cat "$work/files" "$work/desktop-files" | grep -E '(test|bench|devserver|emulator|chaos)' \
  && fail "the packages carry test or benchmark programs"

root="$work/root"
dpkg -x "$deb" "$root"
# What the headless package's programs link: no GUI library.
for file in "$root"/usr/bin/quillbeam_bridge "$root"/usr/lib/quillbeam-bridge/*.so; do
  objdump -p "$file" | awk '/NEEDED/ { print $2 }' | grep -E 'Qt6(Gui|Qml|Quick|Widgets)|libxcb|libGL' \
    && fail "$file links a GUI library"
done
dpkg -x "$desktop_deb" "$root"
# The desktop package's Depends are written out (dpkg-shlibdeps cannot see the headless package's engine
# from it): every library its files link must come from one of the two packages' Depends, or be theirs.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for library in $(for file in "$root"/usr/lib/quillbeam-bridge/*.so; do objdump -p "$file" | awk '/NEEDED/ { print $2 }'; done | sort -u); do
  [ -e "$root/usr/lib/quillbeam-bridge/$library" ] && continue
  case $library in libasan.so.* | libubsan.so.*) continue ;; esac
  provider=$(dpkg -S "*/$multiarch/$library" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$provider" ] || fail "no installed package provides $library"
  tr ',' '\n' <<<"$depends, $desktop_depends" | awk '{ print $1 }' | grep -qxF "$provider" \
    || fail "neither package depends on $provider ($library)"
done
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
# Exit 1 (settings of another user) and 2 (usage) are not mended by a restart.
for variant in user system; do
  grep -qx 'RestartPreventExitStatus=1 2' "$root/usr/lib/systemd/$variant/quillbeam-bridge.service" \
    || fail "the $variant unit restarts on a permanent error"
done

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
# A value typed after an option takes nothing from the options offered, and a typed option is not offered again.
[ "$(complete_line quillbeam_bridge pair --name e --)" = "--server --system --verbose" ] \
  || fail "completion after a value: $(complete_line quillbeam_bridge pair --name e --)"
[ "$(complete_line quillbeam_bridge pair --system --s)" = "--server" ] \
  || fail "completion of a typed option: $(complete_line quillbeam_bridge pair --system --s)"

# Software centres' metainfo, and lintian: no errors, and each warning listed with its reason in README.
appstreamcli validate --no-net "$root/usr/share/metainfo/com.quillbeam.quillbeamBridge.metainfo.xml" >"$work/appstream.log" 2>&1 \
  || fail "appstreamcli validate failed"
lintian --tag-display-limit 0 "$deb" "$desktop_deb" >"$work/lintian.log" 2>&1 || true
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
status=0
bash "$tests/package_systemd_test.sh" "$deb" "$devserver" "$emulator" || status=$?
if [ "$status" = 77 ]; then
  bash "$tests/package_install_test.sh" "$deb" "$devserver" "$emulator" || fail "the installed system service failed"
elif [ "$status" != 0 ]; then
  fail "the package under systemd failed"
fi
echo "PASS: $(basename "$deb") $(basename "$desktop_deb")"
