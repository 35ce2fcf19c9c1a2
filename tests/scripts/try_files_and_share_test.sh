#!/usr/bin/env bash
# scripts/try-files-and-share's own work, with scripts/run, the account service's sign-in and the
# phone replaced by recorders: the two namespaces and the veth pair (the computer's end declared
# Wi-Fi) while the program runs, the program and the phone in their namespaces with the addresses
# the README names, the phone's token never on a command line, and nothing left behind after.
# Run as root without sudo (a fresh Debian has none) and with a HOME of the caller's own, which
# the program and the phone's settings must follow (not root's home from the password entry).
# Needs root (network namespaces); skipped otherwise.
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "skipped: needs root and iproute2"
    exit 0
fi
source_top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
top="$work/tree"
log="$work/log"
mkdir -p "$top/scripts" "$top/build/release/tools/phone_sim" "$work/home/.local/share/quenlo/dev-services"
cp "$source_top/scripts/try-files-and-share" "$top/scripts/"
# Namespaces of this run's own: another run of this test on the machine keeps its own.
export QUENLO_TRY_DESK_NAMESPACE="qnl-try-desk-$$" QUENLO_TRY_PHONE_NAMESPACE="qnl-try-phone-$$"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
servers=()
cleanupNamespaces() {
    # The stand-in servers wait for one request each; a failed step leaves them waiting.
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
    ip netns del "$QUENLO_TRY_PHONE_NAMESPACE" 2>/dev/null || true
    ip netns del "$QUENLO_TRY_DESK_NAMESPACE" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanupNamespaces EXIT

# "The program": what it sees of its network and settings, then it waits for a stop file. The
# record is written aside and renamed, so the test never reads it half written.
cat >"$top/scripts/run" <<STUB
#!/bin/sh
{ echo "wifi=\$QUENLO_WIFI_INTERFACES"; echo "home=\$HOME"; echo "user=\$(id -un)"; ip -4 -o addr show | awk '{print "addr=" \$2 " " \$4}'; } >"$log.program.part"
mv "$log.program.part" "$log.program"
while [ ! -e "$work/stop" ]; do sleep 0.1; done
exit 3
STUB
# "The phone": its arguments and namespace.
cat >"$top/build/release/tools/phone_sim/quenlo-phone-sim" <<STUB
#!/bin/sh
{ echo "args=\$*"; ip -4 -o addr show | awk '{print "addr=" \$2 " " \$4}'; echo "token=\$(cat "\$(echo "\$*" | sed 's/.*--token-file \([^ ]*\).*/\1/')")"; } >"$log.phone"
STUB
chmod +x "$top/scripts/run" "$top/build/release/tools/phone_sim/quenlo-phone-sim"

# A one-request account service on the computer's loopback, answering the phone's sign-in.
settings="$work/home/.local/share/quenlo/dev-services/settings.json"

# Root without sudo, as on a fresh Debian: no SUDO_USER, and a "sudo" on the PATH that only
# records that it was called and fails.
noSudo="$work/bin"
mkdir -p "$noSudo"
printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$log.sudo" >"$noSudo/sudo"
chmod +x "$noSudo/sudo"
asCaller() {
    env -u SUDO_USER -u SUDO_UID -u XDG_DATA_HOME PATH="$noSudo:$PATH" HOME="$work/home" "$@"
}
asCaller DISPLAY=:99 "$top/scripts/try-files-and-share" >"$log.computer" 2>&1 &
computer=$!
for _ in $(seq 100); do [ -e "$log.program" ] && break; sleep 0.1; done
[ -e "$log.program" ] || fail "the program did not start"
grep -q "^wifi=qnl-desk0$" "$log.program" || fail "the computer's end is not declared Wi-Fi: $(cat "$log.program")"
grep -q "^addr=qnl-desk0 10.213.7.1/24$" "$log.program" || fail "the program is not in the computer's namespace"
[ "$(grep -c '^addr=' "$log.program")" = 2 ] || fail "the computer's namespace holds more than lo and the veth end"
grep -q "^home=$work/home$" "$log.program" || fail "the program did not get the caller's HOME: $(grep '^home=' "$log.program")"
grep -q "^user=root$" "$log.program" || fail "the program does not run as root: $(grep '^user=' "$log.program")"
grep -q "HOME=$work/home" "$log.computer" || fail "the script does not say which home it uses: $(cat "$log.computer")"
grep -q "sudo" "$log.computer" && fail "the hints for root name sudo: $(cat "$log.computer")"

ip netns exec "$QUENLO_TRY_DESK_NAMESPACE" python3 - "$settings" <<'PY' &
import http.server, json, sys, threading
class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        ok = body.get("password") == " pw-123 " and "signInWithPassword?key=k3y" in self.path
        self.send_response(200 if ok else 400)
        self.end_headers()
        self.wfile.write(json.dumps({"idToken": "tok", "localId": "uid-1"} if ok else {"error": {"message": "INVALID"}}).encode())
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
json.dump({"accountServiceUrl": "http://127.0.0.1:%d" % server.server_port, "webApiKey": "k3y"}, open(sys.argv[1], "w"))
server.handle_request()
PY
servers+=($!)
for _ in $(seq 100); do [ -s "$settings" ] && break; sleep 0.1; done
echo " pw-123 " | asCaller DISPLAY=:99 "$top/scripts/try-files-and-share" phone 41435 abcd 123456789 you@example.com >"$log.phone-out" 2>&1 ||
    fail "the phone step failed (a password with a space at either end): $(cat "$log.phone-out")"
grep -q "^addr=qnl-phone0 10.213.7.2/24$" "$log.phone" || fail "the phone is not in its namespace: $(cat "$log.phone" 2>/dev/null)"
grep -q -- "--host 10.213.7.1 --port 41435 --fingerprint abcd --code 123456789 " "$log.phone" || fail "the phone's connection: $(cat "$log.phone")"
grep -q -- "--uid uid-1 --scope quenlo.auth.v1.$(printf k3y | sha256sum | cut -d' ' -f1) " "$log.phone" || fail "the phone's account"
grep -q "^token=tok$" "$log.phone" || fail "the phone's token file"
grep -q "tok" <(grep '^args=' "$log.phone" | sed 's/--token-file [^ ]*//') && fail "the token is on the command line"

# A link the development services print answers only in the computer's namespace: "open" fetches
# it there as the user and shows the page's text.
ip netns exec "$QUENLO_TRY_DESK_NAMESPACE" python3 - "$work/link" <<'PY' &
import http.server, sys
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/dev/verify?oobCode=c0de" else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write(b"<!doctype html><html><head><title>Email address verified</title></head><body>"
                         b"<h1>Email address verified</h1><p>you@example.com is verified &amp; ready.</p></body></html>")
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
server.timeout = 30
open(sys.argv[1], "w").write("http://127.0.0.1:%d/dev/verify?oobCode=c0de" % server.server_port)
server.handle_request()
PY
servers+=($!)
for _ in $(seq 100); do [ -s "$work/link" ] && break; sleep 0.1; done
# Without a display, which "open" does not need.
asCaller env -u DISPLAY "$top/scripts/try-files-and-share" open "$(cat "$work/link")" \
    >"$log.open" 2>&1 || fail "the link did not open: $(cat "$log.open")"
grep -q "you@example.com is verified & ready." "$log.open" || fail "the page's text is not shown: $(cat "$log.open")"
asCaller env -u DISPLAY "$top/scripts/try-files-and-share" open https://example.com/ >"$log.open" 2>&1 &&
    fail "an address other than the services' loopback was opened"

[ -e "$log.sudo" ] && fail "sudo was called: $(cat "$log.sudo")"

touch "$work/stop"
status=0
wait "$computer" || status=$?
[ "$status" = 3 ] || fail "the program's exit code was not passed on ($status)"
ip netns list | grep -qE "^($QUENLO_TRY_DESK_NAMESPACE|$QUENLO_TRY_PHONE_NAMESPACE)( |$)" && fail "the namespaces outlived the program"
exit $((failures > 0))
