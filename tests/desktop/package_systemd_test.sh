#!/usr/bin/env bash
# The headless package on a box next to the printers, under a real systemd: a Debian 12 container whose PID 1
# is systemd 252 (systemd-nspawn, booted from the image debian_container_image.sh keeps, with an overlay so
# the image stays as it was), in a network namespace this test makes, where the reference server and the
# printer emulator listen too; nothing leaves that namespace. README's system-wide steps, as root: install
# with apt (the install size printed beside its goal), enable --now unpaired, pair, a byte-exact ticket with
# the sleep inhibitor held (the polkit rule), status paired and unpaired, the journal, reload, an upgrade to a
# second build (the running service restarts on the new program), stop, remove and purge.
# Exit status 77: the container cannot boot here (the line printed says why); the caller falls back to the
# stand-in test (package_install_test.sh). QUILLBEAM_NO_CONTAINER=1 asks for that stand-in.
# Usage: package_systemd_test.sh DEB DEVSERVER EMULATOR. Runs as root. The image is kept in
# $QUILLBEAM_TEST_CACHE (default /var/cache/quillbeam-test).
set -euo pipefail
if [ -z "${QUILLBEAM_PRIVATE_MOUNTS:-}" ]; then
  # The overlay and its tmpfs live in a mount namespace of this test's own and go with it.
  QUILLBEAM_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
deb=$1 devserver=$2 emulator=$3
tests=$(cd "$(dirname "$0")" && pwd)
source "$tests/../support/script_lib.sh"

cannot() {
  echo "NO CONTAINER: $*; the stand-in for systemd runs instead"
  exit 77
}
ns=qb-package-systemd
machine=qb-package-systemd
cgroups=()
nspawn=
on_exit() {
  if [ -n "$nspawn" ]; then
    local init
    init=$(cat /proc/"$nspawn"/task/*/children 2>/dev/null || true)
    kill -TERM "$nspawn" 2>/dev/null || true # nspawn powers the container off
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
    # A container whose nspawn had to be killed lives on: killing its PID 1 ends every process in it.
    for pid in $init; do kill -KILL "$pid" 2>/dev/null || true; done
    for _ in $(seq 100); do [ -n "$(for pid in $init; do [ -d "/proc/$pid" ] && echo "$pid"; done)" ] || break; sleep 0.05; done
  fi
  for cgroup in "${cgroups[@]}"; do
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  ip netns del "$ns" 2>/dev/null || true
  if [ -n "${root:-}" ]; then umount "$root" 2>/dev/null || true; fi
  if [ -n "${layers:-}" ]; then umount "$layers" 2>/dev/null || true; fi
}

[ -z "${QUILLBEAM_NO_CONTAINER:-}" ] || cannot "QUILLBEAM_NO_CONTAINER is set"
command -v systemd-nspawn >/dev/null || cannot "systemd-nspawn is not installed (package systemd-container)"
command -v mmdebstrap >/dev/null || cannot "mmdebstrap is not installed"
image=$(bash "$tests/debian_container_image.sh" "$deb" "${QUILLBEAM_TEST_CACHE:-/var/cache/quillbeam-test}" 2>"$work/image.log") \
  || cannot "no Debian 12 image could be made ($(tail -n 1 "$work/image.log"))"

# The LAN: a network namespace with loopback (the server) and a veth pair (the printer's address).
ip netns del "$ns" 2>/dev/null || true
ip netns add "$ns"
in_ns() { nsenter --net="/run/netns/$ns" "$@"; }
ip -n "$ns" link set lo up
ip -n "$ns" link add qb-lan0 type veth peer name qb-lan1
ip -n "$ns" addr add 10.33.0.1/24 dev qb-lan0
ip -n "$ns" addr add 10.33.0.2/24 dev qb-lan1
ip -n "$ns" link set qb-lan0 up
ip -n "$ns" link set qb-lan1 up
printer_ip=10.33.0.2

# Started by nsenter itself (which becomes the program), so the process remembered is the program's.
nsenter --net="/run/netns/$ns" "$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 &
remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
# A printer that never answers status requests: each ticket waits 300 ms for the answers, long enough to see
# the inhibitor held while it prints.
nsenter --net="/run/netns/$ns" "$emulator" --listen "$printer_ip:9100" --out "$work/printed" --status silent \
  >"$work/printer.log" 2>&1 &
remember_pid $!
wait_for "$work/printer.log" "listening"
admin() { in_ns curl -fsS -X POST "$server/admin/$1" -H 'Content-Type: application/json' ${2:+-d "$2"}; }
admin printers "{\"id\": 1, \"name\": \"Kitchen\", \"ip\": \"$printer_ip\", \"paper_width_mm\": 80}" >/dev/null
code=$(admin pairing-codes | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')

# The container's root: the image below, this run's changes in a tmpfs above.
layers=$work/layers
mkdir -p "$layers"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay overlay -o "lowerdir=$image,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
root=$layers/root
version=$(dpkg-deb -f "$deb" Version)
cp "$deb" "$root/root/quillbeam-bridge_${version}_amd64.deb"
# The second build: the same program in a package of a later version.
dpkg-deb -R "$deb" "$work/second"
sed -i "s/^Version: .*/Version: $version+rebuild1/" "$work/second/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/second" "$root/root/quillbeam-bridge_${version}+rebuild1_amd64.deb" >/dev/null

# systemd wants a control group of its own in each hierarchy this kernel mounts (cgroup v1 with a unified
# one beside it, or cgroup v2 alone).
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
  [ -f "$hierarchy/cgroup.procs" ] || continue
  [ "$hierarchy" = /sys/fs/cgroup ] && [ ${#cgroups[@]} -gt 0 ] && continue
  mkdir -p "$hierarchy/$machine"
  cgroups+=("$hierarchy/$machine")
done
[ ${#cgroups[@]} -gt 0 ] || cannot "no control group hierarchy is mounted"
(
  for cgroup in "${cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
  exec nsenter --net="/run/netns/$ns" systemd-nspawn -q -D "$root" -M "$machine" --register=no --keep-unit \
    --link-journal=no --resolv-conf=off --boot
) </dev/null >"$work/container.log" 2>&1 &
nspawn=$!
# The container's PID 1, once it is systemd (nspawn's first child becomes it after a fork and an exec).
leader= booted=
for _ in $(seq 600); do
  kill -0 "$nspawn" 2>/dev/null || cannot "systemd-nspawn ended ($(tail -n 1 "$work/container.log"))"
  leader=$(cat /proc/"$nspawn"/task/*/children 2>/dev/null | awk '{ print $1 }')
  if [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]; then
    booted=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null || true)
    case $booted in running | degraded) break ;; esac
  fi
  sleep 0.1
done
case $booted in
  running | degraded) ;;
  *) cannot "the container's systemd did not finish booting (it says '${booted:-nothing}')" ;;
esac
in_container() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
echo "container: $(in_container systemctl --version | head -n 1) as PID 1, $booted"

unit=quillbeam-bridge.service
# A failure shows the unit as the container's systemd and journal saw it.
eval "lib_fail() $(declare -f fail | tail -n +2)"
fail() {
  in_container systemctl status "$unit" --no-pager >"$work/unit-at-failure.log" 2>&1 || true
  in_container journalctl -b --no-pager -o short-monotonic >"$work/journal-at-failure.log" 2>&1 || true
  lib_fail "$@"
}
property() { in_container systemctl show -p "$1" --value "$unit"; }
wait_until() { # DESCRIPTION SECONDS COMMAND...: until the command succeeds
  local what=$1 seconds=$2
  shift 2
  for _ in $(seq $((seconds * 20))); do "$@" && return 0; sleep 0.05; done
  fail "$what"
}
status_is() { [[ $(property StatusText) == $1* ]]; }
wait_for_status() { # TEXT SECONDS WHO: until systemd's status line for the unit starts with TEXT
  for _ in $(seq $(($2 * 20))); do status_is "$1" && return 0; sleep 0.05; done
  fail "$3 says '$(property StatusText)', not '$1'"
}
# What the status lines say is checked as the steps go, and reported at the end with every other such
# difference, so one wrong line does not hide the steps after it.
status_faults=()
status_fault() { echo "status fault: $*"; status_faults+=("$*"); }
journal_has() { in_container journalctl -u "$unit" --no-pager -o cat | grep -q -- "$1"; }

# sudo apt install --no-install-recommends ./quillbeam-bridge_….deb polkitd (apt finds every package in its
# cache: the namespace has no way out).
in_container apt-get install -y --no-install-recommends "/root/quillbeam-bridge_${version}_amd64.deb" polkitd \
  >"$work/apt-install.log" 2>&1 || fail "apt install failed"
new=$(sed -n 's/.* \([0-9]*\) newly installed.*/\1/p' "$work/apt-install.log")
disk=$(sed -n 's/^After this operation, \(.*\) of additional disk space will be used.*/\1/p' "$work/apt-install.log")
# A sanitizer build also pulls in the sanitizers' runtimes, which users never get.
sanitizers=$({ dpkg-deb -f "$deb" Depends | grep -oE '\blib(a|ub)san[0-9]+' || true; } | wc -l)
echo "install size: $new new packages, $disk on disk (goal: at most 40 packages and 80 MB)"
[ "$((new - sanitizers))" -le 40 ] || fail "the package pulls $new packages"
if [ "$sanitizers" = 0 ]; then
  megabytes=$(awk -v d="$disk" 'BEGIN { split(d, p, " "); print (p[2] == "kB" ? p[1] / 1000 : p[1]) }')
  awk -v m="$megabytes" 'BEGIN { exit !(m <= 80) }' || fail "the package takes $disk on disk"
fi
for gui in libqt6gui6 gnome-keyring libxcb1; do
  in_container dpkg-query -W -f '${Status}' "$gui" 2>/dev/null | grep -q 'ok installed' \
    && fail "the headless package pulled in $gui"
done
if [ "$sanitizers" != 0 ]; then
  # A sanitizer build runs with the options the test presets give (LeakSanitizer cannot stop the world under
  # the unit's system call filter, and would fail every stop).
  in_container mkdir -p "/etc/systemd/system/$unit.d"
  printf '[Service]\nEnvironment="ASAN_OPTIONS=%s" "UBSAN_OPTIONS=%s"\n' "${ASAN_OPTIONS:-detect_leaks=0}" \
    "${UBSAN_OPTIONS:-print_stacktrace=1}" >"$root/etc/systemd/system/$unit.d/sanitizer.conf"
  in_container systemctl daemon-reload
fi
in_container getent passwd quillbeam >/dev/null || fail "the package made no user quillbeam"
[ "$(in_container stat -c '%U %a' /var/lib/quillbeam-bridge)" = "quillbeam 700" ] || fail "the state folder"
# Nothing enabled or started on a first install.
[ "$(in_container systemctl is-enabled "$unit" || true)" = disabled ] || fail "the install enabled the service"
[ "$(property ActiveState)" = inactive ] || fail "the install started the service"

# sudo systemctl enable --now quillbeam-bridge.service, before pairing: up, and its status says how to pair.
in_container systemctl enable --now "$unit" >"$work/enable.log" 2>&1 || fail "enable --now failed"
wait_for_status "Not paired: run sudo quillbeam_bridge pair --system --server URL CODE" 15 "the unpaired service"
[ "$(property ActiveState)" = active ] || fail "the unpaired service is $(property ActiveState)"
status=0
in_container quillbeam_bridge status >"$work/status-unpaired.log" 2>&1 || status=$?
grep -q "^QuillBeam Bridge (headless, process [0-9]*): Not paired" "$work/status-unpaired.log" \
  || status_fault "the unpaired status said: $(head -n 1 "$work/status-unpaired.log")"
[ "$status" = 4 ] || status_fault "the unpaired status exited $status, not 4"

# sudo quillbeam_bridge pair --system --server URL CODE: the waiting service finds the pairing.
in_container quillbeam_bridge pair --system --server "$server" --name "Back room" "$code" >"$work/pair.log" 2>&1 \
  || fail "pair --system failed"
grep -q 'Paired as "Back room"' "$work/pair.log" || fail "pair did not say it paired"
wait_for_status Idle 20 "the paired service"

# A ticket, byte for byte, with the inhibitor held while it prints (systemd-inhibit --list, polled).
printf '\x1b@Kitchen ticket\n\x1b!\x10 1 x soup \x1b!\x00\n\x1dV\x00' >"$work/ticket"
(
  while [ ! -f "$work/inhibit.stop" ]; do in_container systemd-inhibit --list --no-pager 2>&1; sleep 0.02; done
) >"$work/inhibitors.log" &
poller=$!
remember_pid $poller
admin jobs "{\"printer_id\": 1, \"escpos\": \"$(base64 -w0 "$work/ticket")\"}" >/dev/null
wait_until "the ticket did not print" 20 compgen -G "$work/printed/*" >/dev/null
wait_until "the bridge did not log the ticket" 10 journal_has "Printed job 1"
touch "$work/inhibit.stop"
wait "$poller" || true
cmp -s "$work/ticket" "$work/printed/"* || fail "the printer received other bytes"
grep -E "QuillBeam Bridge.*quillbeam.*sleep.*Printing tickets.*block" "$work/inhibitors.log" >/dev/null \
  || fail "no block sleep inhibitor of the service while it printed"

# sudo quillbeam_bridge status; another user is told to use sudo.
pid=$(property MainPID)
status=0
in_container quillbeam_bridge status >"$work/status.log" 2>&1 || status=$?
grep -q "^QuillBeam Bridge (headless, process $pid): Idle" "$work/status.log" || fail "status said something else"
[ "$status" = 0 ] || fail "the paired status exited $status"
status=0
in_container setpriv --reuid=65534 --regid=65534 --clear-groups -- env HOME=/ quillbeam_bridge status \
  >"$work/user-status.log" 2>&1 || status=$?
[ "$status" = 5 ] || fail "another user's status exited $status"
grep -q "sudo quillbeam_bridge status" "$work/user-status.log" || fail "another user was not told to use sudo"

# sudo journalctl -u quillbeam-bridge: the activity log is root's (and group adm's), nobody else's.
in_container journalctl -u "$unit" --no-pager -o cat >"$work/journal.log" 2>&1
grep -q "Printed job 1" "$work/journal.log" || fail "the journal lacks the ticket"
grep -q "Failed to set scheduler settings" "$work/journal.log" && fail "GLib could not set a thread's scheduling"
in_container setpriv --reuid=65534 --regid=65534 --clear-groups -- journalctl -u "$unit" --no-pager -o cat \
  2>/dev/null | grep -q "Printed job" && fail "another user reads the service's journal"

# sudo systemctl reload: the same process reads its settings again; its status never says "Not paired".
(
  while [ ! -f "$work/reload.stop" ]; do property StatusText; sleep 0.02; done
) >"$work/reload-statuses.log" &
poller=$!
remember_pid $poller
in_container systemctl reload "$unit" || fail "reload failed"
wait_for_status Idle 20 "the reloaded service"
touch "$work/reload.stop"
wait "$poller" || true
[ "$(property MainPID)" = "$pid" ] || fail "reload restarted the process"
grep -q "Not paired" "$work/reload-statuses.log" && status_fault "systemd's status line said 'Not paired' during the reload"

# The upgrade to a second build restarts the running service on the new program.
old_program=$(in_container stat -c %i /usr/bin/quillbeam_bridge)
in_container apt-get install -y --no-install-recommends "/root/quillbeam-bridge_${version}+rebuild1_amd64.deb" \
  >"$work/apt-upgrade.log" 2>&1 || fail "the upgrade failed"
[ "$(in_container dpkg-query -W -f '${Version}' quillbeam-bridge)" = "$version+rebuild1" ] || fail "not upgraded"
new_pid=$(property MainPID)
[ "$new_pid" != "$pid" ] && [ "$new_pid" != 0 ] || fail "the upgrade did not restart the service (process $new_pid)"
wait_for_status Idle 20 "the upgraded service"
program=$(in_container readlink "/proc/$new_pid/exe")
[ "$program" = /usr/bin/quillbeam_bridge ] || fail "the service runs $program"
[ "$(in_container stat -L -c %i "/proc/$new_pid/exe")" = "$(in_container stat -c %i /usr/bin/quillbeam_bridge)" ] \
  && [ "$(in_container stat -c %i /usr/bin/quillbeam_bridge)" != "$old_program" ] \
  || fail "the service does not run the upgraded program"

# sudo systemctl stop: the bridge finishes and exits 0; the stop is no lost pairing.
in_container systemctl stop "$unit" || fail "stop failed"
[ "$(property ActiveState)" = inactive ] || fail "the stopped service is $(property ActiveState)"
[ "$(property Result)" = success ] || fail "the service stopped with $(property Result)"
in_container journalctl -u "$unit" --no-pager -o cat >"$work/journal.log" 2>&1
sed -n '/Status: Idle/,$p' "$work/journal.log" | grep -q "Status: Not paired" \
  && status_fault "the paired service logged 'Status: Not paired' (on a reload or stop)"

# sudo apt remove quillbeam-bridge stops the running service; purge forgets its state and links.
in_container systemctl start "$unit" || fail "start failed"
in_container apt-get remove -y quillbeam-bridge >"$work/apt-remove.log" 2>&1 || fail "apt remove failed"
[ "$(property ActiveState)" = inactive ] || fail "the removed service is $(property ActiveState)"
[ "$(property LoadState)" = not-found ] || fail "systemd still knows the removed unit: $(property LoadState)"
in_container test -d /var/lib/quillbeam-bridge || fail "remove deleted the pairing"
in_container rm -rf "/etc/systemd/system/$unit.d" # this test's own
in_container apt-get purge -y quillbeam-bridge >"$work/apt-purge.log" 2>&1 || fail "apt purge failed"
in_container test -e /var/lib/quillbeam-bridge && fail "purge left /var/lib/quillbeam-bridge"
links=$(in_container find /etc/systemd /var/lib/systemd -name 'quillbeam-bridge*')
[ -z "$links" ] || fail "purge left $links"
[ ${#status_faults[@]} = 0 ] || fail "the status lines differ from README: $(printf '%s; ' "${status_faults[@]}")"
echo "systemd container: PASS"
