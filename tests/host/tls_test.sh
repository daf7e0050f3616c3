#!/usr/bin/env bash
# The bridge against the reference server over https and wss, as behind a TLS front: with a certificate
# from a test CA this computer trusts it pairs, polls, hears push and prints; a self-signed, an expired and
# a wrong-name certificate are each refused with their own message before any request, and the pairing code
# stays unspent. A server that turns into one with an untrusted certificate shows as such in the activity
# log, `status` and the health row.
# The bridge reads trusted CAs from /etc/ssl/certs only (Qt ignores SSL_CERT_FILE): it runs in a private mount
# namespace with a copy of that folder plus the test CA mounted over it. Needs root for the mount namespace.
# Usage: tls_test.sh BRIDGE DEVSERVER EMULATOR
set -euo pipefail
bridge=$1 devserver=$2 emulator=$3

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v openssl >/dev/null; then
  echo "SKIP: needs root, unshare and openssl"; exit 77
fi
source "$(dirname "$0")/../support/script_lib.sh"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
unset RUNTIME_DIRECTORY JOURNAL_STREAM QUILLBEAM_DEBUG
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

# --- Certificates: a test CA, and leaves signed by it (good, expired, for another name), plus a self-signed one.
pki="$work/pki"; mkdir -p "$pki/issued"; : >"$pki/index.txt"; echo 1000 >"$pki/serial"
cat >"$pki/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $pki/index.txt
new_certs_dir = $pki/issued
serial = $pki/serial
default_md = sha256
policy = any_name
copy_extensions = copy
unique_subject = no
[any_name]
commonName = supplied
CNF
quiet() { "$@" >>"$work/openssl.log" 2>&1 || fail "openssl failed: $*"; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 \
  -subj "/CN=QuillBeam Test CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
# leaf NAME SAN START END: a key and a certificate for SAN, signed by the test CA, valid from START to END.
leaf() {
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$pki/$1.key" -out "$pki/$1.csr" -subj "/CN=$1" \
    -addext "subjectAltName=$2"
  quiet openssl ca -batch -config "$pki/ca.cnf" -cert "$pki/ca.pem" -keyfile "$pki/ca.key" -in "$pki/$1.csr" \
    -out "$pki/$1.pem" -startdate "$3" -enddate "$4" -notext
}
now=$(date -u +%Y%m%d%H%M%SZ); tomorrow=$(date -u -d '+1 day' +%Y%m%d%H%M%SZ)
leaf good "IP:127.0.0.1,DNS:localhost" "$now" "$tomorrow"
leaf expired "IP:127.0.0.1" 20200101000000Z 20200201000000Z
leaf elsewhere "DNS:shop.example" "$now" "$tomorrow"
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/self.key" -out "$pki/self.pem" -days 1 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"

# The trusted folder: the system's CAs plus the test CA, rehashed.
cp -a /etc/ssl/certs/. "$work/certs/" 2>/dev/null || { mkdir -p "$work/certs"; cp -a /etc/ssl/certs/. "$work/certs/"; }
cp "$pki/ca.pem" "$work/certs/quillbeam-test-ca.pem"
quiet openssl rehash "$work/certs"
# Runs the bridge with the test CA trusted.
trusting() { unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$work/certs" "$bridge" "$@"; }
expect_exit() {
  local want=$1; shift
  local got=0
  "$@" >"$work/out.log" 2>"$work/err.log" || got=$?
  [ "$got" = "$want" ] || fail "$* exited $got, expected $want"
}
# serve NAME CERT [ARGS...]: a reference server over TLS with CERT; its address in $server, its log NAME.log.
serve() {
  local name=$1 cert=$2; shift 2
  "$devserver" --listen 127.0.0.1:0 --tls-cert "$pki/$cert.pem" --tls-key "$pki/$cert.key" "$@" >"$work/$name.log" 2>&1 &
  remember_pid $!; server_pid=$!
  wait_for "$work/$name.log" "Listening on https://"
  server=$(grep -o 'https://[0-9.]*:[0-9]*' "$work/$name.log" | head -n 1)
}
admin() { curl -fsS --cacert "$pki/ca.pem" -k "$@"; }
new_code() { admin -X POST "$server/admin/pairing-codes" | sed -E 's/.*"code" *: *"([A-Z0-9]+)".*/\1/'; }

# --- Refused certificates: each says what is wrong, nothing reaches the server, the code still works.
while IFS='|' read -r cert said; do
  serve "refused-$cert" "$cert"
  code=$(new_code)
  expect_exit 1 trusting pair --server "$server" --name "Till" "$code"
  grep -qF -- "$said" "$work/err.log" || fail "pair against the $cert certificate said: $(cat "$work/err.log")"
  grep -q "/api/bridge/" "$work/refused-$cert.log" && fail "a request reached the server with the $cert certificate"
  admin -X POST "$server/api/bridge/pair/redeem" -H 'Content-Type: application/json' \
    -d "{\"code\": \"$code\", \"device_name\": \"check\", \"platform\": \"linux\", \"capabilities\": []}" | grep -q '"token"' \
    || fail "the code was spent by a refused pairing ($cert)"
  kill "$server_pid"
done <<CASES
self|The server's certificate is not trusted (self-signed): 127.0.0.1.
expired|The server's certificate has expired: 127.0.0.1.
elsewhere|The server's certificate is for another name (shop.example): 127.0.0.1.
CASES
[ -e "$XDG_CONFIG_HOME/quillbeam" ] && grep -rqs "Till" "$XDG_CONFIG_HOME/quillbeam" && fail "a refused pairing was stored"

# Without the test CA the good certificate is refused too: no certificate error is ever ignored.
serve untrusted good
expect_exit 1 "$bridge" pair --server "$server" "$(new_code)"
grep -qF "The server's certificate is not trusted (unknown issuer): 127.0.0.1." "$work/err.log" \
  || fail "pair without the test CA said: $(cat "$work/err.log")"
kill "$server_pid"

# --- The good certificate, trusted: pairing, push over wss and printing.
# An address no other test listens on, so the suite can run it beside the others.
printer_ip=127.0.0.105
"$emulator" --listen "$printer_ip:9100" --out "$work/printed" >"$work/printer.log" 2>&1 & remember_pid $!
wait_for "$work/printer.log" "listening"
serve server good
admin -X POST "$server/admin/printers" -H 'Content-Type: application/json' \
  -d "{\"id\": 1, \"name\": \"Bar\", \"ip\": \"$printer_ip\", \"paper_width_mm\": 58}" >/dev/null
expect_exit 0 trusting pair --server "$server" --name "Bar till" "$(new_code)"
grep -q 'Paired as "Bar till"' "$work/out.log" || fail "pair over https said: $(cat "$work/out.log" "$work/err.log")"
# Started directly (not through the function, whose subshell would get the signals): $! is the bridge.
unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$work/certs" "$bridge" run --headless \
  >"$work/run.log" 2>"$work/run-debug.log" & run_pid=$!; remember_pid $run_pid
wait_for "$work/run.log" "Status: Idle"
wait_for "$work/server.log" "Realtime: socket .* subscribed to private-bridge\."
payload=$(printf 'tls ticket\n' | base64 -w0)
admin -X POST "$server/admin/jobs" -H 'Content-Type: application/json' -d "{\"printer_id\": 1, \"escpos\": \"$payload\"}" >/dev/null
wait_for "$work/run.log" "Push: print job queued"
wait_for "$work/run.log" "Printed job 1"
wait_for "$work/printer.log" "Job .*: 11 bytes"

# --- The same address now serves a self-signed certificate: the activity log, `status` and its health
# row say so.
port=${server##*:}
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
"$devserver" --listen "127.0.0.1:$port" --tls-cert "$pki/self.pem" --tls-key "$pki/self.key" >"$work/changed.log" 2>&1 &
remember_pid $!
wait_for "$work/changed.log" "Listening on https://"
kill -HUP "$run_pid"   # reload: a new start reaches the server at once
said="The server's certificate is not trusted (self-signed): 127.0.0.1."
wait_for "$work/run.log" "$said" 30
expect_exit 3 trusting status --json
python3 - "$work/out.log" "$said" <<'PY' || fail "status --json said: $(cat "$work/out.log")"
import json, sys
report = json.load(open(sys.argv[1]))
assert report["last_error"] == sys.argv[2], report["last_error"]
assert any(sys.argv[2] in line for line in report["log"]), report["log"]
PY
expect_exit 3 trusting status
grep -qF "$said" "$work/out.log" || fail "status did not show the certificate problem: $(cat "$work/out.log")"
grep -q "/api/bridge/" "$work/changed.log" && fail "a request reached the server with the self-signed certificate"
kill -TERM "$run_pid"; wait "$run_pid" || fail "the bridge did not stop cleanly"
echo "PASS"
