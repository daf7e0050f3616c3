#!/usr/bin/env bash
# The package installed as an administrator installs it, and README's system-wide steps followed word for
# word, in a throw-away copy of this system: an overlay of / in a mount namespace of its own, where dpkg
# runs the package's maintainer scripts and nothing reaches the real system. systemd cannot run there; the
# system unit is started by systemd_unit_standin.py instead (its user, environment, folders, UMask= and the
# part of its sandbox a process can apply to itself). Runs as root.
# Usage: package_install_test.sh DEB DEVSERVER EMULATOR
set -euo pipefail
deb=$1 devserver=$2 emulator=$3
tests=$(cd "$(dirname "$0")" && pwd)

source "$tests/../support/script_lib.sh"

"$devserver" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 & remember_pid $!
wait_for "$work/server.log" "Listening on http://"
server=$(grep -o 'http://[0-9.]*:[0-9]*' "$work/server.log" | head -n 1)
printer_ip=127.0.0.99
"$emulator" --listen "$printer_ip:9100" --out "$work/printed" >"$work/printer.log" 2>&1 & remember_pid $!
wait_for "$work/printer.log" "listening"
curl -fsS -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
  -d "{\"id\": 1, \"name\": \"Kitchen\", \"ip\": \"$printer_ip\", \"paper_width_mm\": 80}" >/dev/null
code=$(curl -fsS -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/')

mkdir -p "$work/layers"
cp "$deb" "$work/package.deb"
cp "$tests/systemd_unit_standin.py" "$work/standin.py"
export work server code printer_ip
unshare --mount --propagation private bash -euo pipefail <<'INSIDE' || fail "the installed system service failed"
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }
wait_for() { for _ in $(seq $((${3:-15} * 50))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done; fail "no '$2' in $1"; }

layers=$work/layers
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
root=$layers/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
for folder in run tmp; do mount -t tmpfs tmpfs "$root/$folder"; done
mkdir -p "$root/run/lock"
cp "$work/package.deb" "$work/standin.py" "$root/tmp/"
in_root() { chroot "$root" "$@"; }

# apt install ./quillbeam-bridge_….deb: dpkg runs the maintainer scripts (everything it needs is installed).
in_root dpkg -i /tmp/package.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed"
in_root getent passwd quillbeam >/dev/null || fail "the package made no user quillbeam"
[ "$(in_root stat -c '%U %a' /var/lib/quillbeam-bridge)" = "quillbeam 700" ] \
  || fail "the state folder is $(in_root stat -c '%U %a' /var/lib/quillbeam-bridge)"

# systemctl enable --now quillbeam-bridge.service, before pairing: the service stays up and says how to pair.
chroot "$root" /usr/bin/python3 /tmp/standin.py /usr/lib/systemd/system/quillbeam-bridge.service >"$work/unit.log" 2>&1 &
unit_pid=$!
trap 'kill -TERM $unit_pid 2>/dev/null || true; wait $unit_pid 2>/dev/null || true' EXIT
wait_for "$work/unit.log" "^READY=1"
wait_for "$work/unit.log" "^STATUS=Not paired: run sudo quillbeam_bridge pair --system --server URL CODE"
sleep 1
kill -0 $unit_pid || fail "the unpaired service ended"
grep -q "^EXITED=" "$work/unit.log" && fail "the unpaired service exited"

# sudo quillbeam_bridge pair --system --server URL CODE
in_root quillbeam_bridge pair --system --server "$server" --name "Back room" "$code" >"$work/pair.log" 2>&1 \
  || fail "pair --system failed"
grep -q 'Paired as "Back room"' "$work/pair.log" || fail "pair did not say it paired"
ini=/var/lib/quillbeam-bridge/config/quillbeam/quillbeam_bridge.ini
[ "$(in_root stat -c '%U %a' "$ini")" = "quillbeam 600" ] || fail "the settings file is $(in_root stat -c '%U %a' "$ini")"
if in_root find /var/lib/quillbeam-bridge ! -user quillbeam | grep -q .; then
  fail "files in the state folder belong to someone else: $(in_root find /var/lib/quillbeam-bridge ! -user quillbeam)"
fi

# The waiting service finds the pairing and prints.
wait_for "$work/unit.log" "^STATUS=Idle" 20
payload=$(printf 'installed ticket\n' | base64 -w0)
curl -fsS -X POST "$server/admin/jobs" -H 'Content-Type: application/json' \
  -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
wait_for "$work/unit.log" "Printed job 1"
[ "$(cat "$work"/printed/*)" = "installed ticket" ] || fail "the printer received other bytes"

# sudo quillbeam_bridge status; an ordinary user is told to use sudo.
in_root quillbeam_bridge status >"$work/status.log" 2>&1 || fail "root's status failed"
grep -q "^QuillBeam Bridge (headless, process [0-9]*): Idle" "$work/status.log" || fail "status said something else"
status=0; in_root setpriv --reuid=65534 --regid=65534 --clear-groups -- env HOME=/ XDG_RUNTIME_DIR= \
  quillbeam_bridge status >"$work/user-status.log" 2>&1 || status=$?
[ "$status" = 5 ] || fail "another user's status exited $status"
grep -q "sudo quillbeam_bridge status" "$work/user-status.log" || fail "another user was not told to use sudo"

kill -TERM $unit_pid
wait_for "$work/unit.log" "^EXITED=0" 20
trap - EXIT
echo "installed service: PASS"
INSIDE
