#!/usr/bin/env bash
# End to end: proxy mode in the simulated core, over its API. A connection in mode "proxy" reports its
# local proxy; curl through it (plain HTTP forwarding, CONNECT and SOCKS5) reaches this test's HTTP
# server, a local destination is refused, and after the disconnect the port is closed. The proxy
# refuses the machine's own and private addresses, so the server listens on a documentation address
# laid on the loopback interface of a private network namespace, where the core and curl run too.
# The core runs as root there: a user holding the token must not reach the API through the core's own
# proxy by a name the machine's resolver maps to 127.0.0.1 (a private mount namespace gives it its own
# hosts file), where the API would take the core's own socket for its caller.
# Usage: proxymode_e2e.sh CORE. Exit 77 (skipped) without root, unshare, setpriv, python3 or curl.
set -euo pipefail

CORE=$(realpath "$1")
PY=/usr/bin/python3
. "$(dirname "$0")/../support/ns.sh"

if [ -z "${TORMEL_PROXYMODE_NS:-}" ]; then
  need_root
  need_tools unshare curl setpriv
  [ -x "$PY" ] || skip "python3 missing"
  unshare --net --mount true 2>/dev/null || skip "cannot create a network and mount namespace"
  exec unshare --net --mount env TORMEL_PROXYMODE_NS=1 bash "$0" "$@"
fi

# ---------------------------------------------------------------- in the private network namespace
SITE=198.51.100.7
ip link set lo up
ip addr add "$SITE/32" dev lo
WORK=$(mktemp -d)
CORE_PID= WEB_PID=
# This namespace's own hosts file: a name of this machine that is no local name by its text.
{ cat /etc/hosts; echo "127.0.0.1 api.tormel.test"; } >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts

cleanup() {
  local rc=$?
  set +e
  [ -n "$CORE_PID" ] && kill -9 "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
  [ -n "$WEB_PID" ] && kill "$WEB_PID" 2>/dev/null && wait "$WEB_PID" 2>/dev/null
  [ "$rc" = 0 ] || [ ! -f "$WORK/core.log" ] || { echo "--- core:"; cat "$WORK/core.log"; } >&2
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT

free_port() { "$PY" -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"; }

mkdir -p "$WORK/www"
head -c 3000 /dev/urandom | base64 >"$WORK/www/page.txt"
WEB_PORT=$(free_port "$SITE")
"$PY" -m http.server --bind "$SITE" --directory "$WORK/www" "$WEB_PORT" >"$WORK/web.log" 2>&1 &
WEB_PID=$!

API_PORT=$(free_port 127.0.0.1)
env -i PATH="$PATH" HOME="$WORK" TORMEL_MOCK=1 TORMEL_HOME="$WORK/data" TORMEL_LISTEN="127.0.0.1:$API_PORT" \
  "$CORE" 2>"$WORK/core.log" &
CORE_PID=$!
core_wait "$CORE_PID" "$API_PORT"
grep -q "tormel-core (simulé) sur http://127.0.0.1:$API_PORT" "$WORK/core.log" || fail "the core is not the simulated one"
within 30 curl -s -o /dev/null "http://$SITE:$WEB_PORT/page.txt" || fail "the web server did not answer"
TOKEN=$(cat "$WORK/data/api-token")

api() {  # api METHOD PATH [BODY [CURL OPTIONS...]]
  local method=$1 path=$2 body=${3:-}
  shift $(($# < 3 ? $# : 3))
  curl -sS --max-time 20 -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" \
    -X "$method" "http://127.0.0.1:$API_PORT$path" ${body:+--data "$body"} "$@"
}

status=$(api POST /login/verify '{"email":"ana@example.org","code":"123456"}' | field status)
[ "$status" = disconnected ] || fail "sign-in: $status"
code=$(api POST /connect '{"country":"FR","mode":"proxy"}' -o /dev/null -w '%{http_code}')
[ "$code" = 202 ] || fail "connect answered $code"
connected() { state=$(api GET /state) && [ "$(field status <<<"$state")" = connected ]; }
within 30 connected || fail "not connected: $state"
[ "$(field proxy host <<<"$state")" = 127.0.0.1 ] || fail "proxy: $state"
PROXY_PORT=$(field proxy port <<<"$state")
[ "$PROXY_PORT" -gt 0 ] || fail "proxy port: $state"
[ "$(field killSwitch active <<<"$state")" = false ] || fail "kill switch armed in proxy mode"

URL="http://$SITE:$WEB_PORT/page.txt"
for how in "--proxy http://127.0.0.1:$PROXY_PORT" "--proxytunnel --proxy http://127.0.0.1:$PROXY_PORT" \
  "--socks5 127.0.0.1:$PROXY_PORT"; do
  # shellcheck disable=SC2086
  curl -sS --max-time 20 --noproxy '' $how -o "$WORK/got.txt" "$URL" || fail "curl $how"
  cmp -s "$WORK/got.txt" "$WORK/www/page.txt" || fail "curl $how: other content"
done
# The machine's own addresses stay out of reach.
code=$(curl -s --max-time 20 --noproxy '' --proxy "http://127.0.0.1:$PROXY_PORT" -o /dev/null -w '%{http_code}' \
  "http://127.0.0.1:$API_PORT/health")
[ "$code" = 403 ] || fail "local destination answered $code"

# Through the core's own proxy, the API is out of reach by a name that resolves to this machine, for
# CONNECT, SOCKS5 with the name and forwarding alike: a user holding the token cannot pass for root and
# write into another user's private folder. Directly, the same user's own folder still takes the file.
ANA=41001 BOB=41002
mkdir -m 0700 "$WORK/ana" "$WORK/bob"
chown "$ANA:$ANA" "$WORK/ana"
echo "bob's" >"$WORK/bob/budget.json"
chown -R "$BOB:$BOB" "$WORK/bob"
chmod 0600 "$WORK/bob/budget.json"
as_ana() { setpriv --reuid "$ANA" --regid "$ANA" --clear-groups "$@"; }
export_as_ana() {  # export_as_ana PATH [CURL OPTIONS...]: prints the status (and the proxy's, for CONNECT)
  local path=$1
  shift
  as_ana curl -s --max-time 20 --noproxy '' "$@" -o /dev/null -w '%{http_connect} %{http_code}' \
    -H "Authorization: Bearer $TOKEN" -H "Host: 127.0.0.1:$API_PORT" -H "Content-Type: application/json" \
    -X POST --data "{\"path\":\"$path\"}" "http://api.tormel.test:$API_PORT/receipt/export" || true
}
r=$(export_as_ana "$WORK/bob/budget.json" --proxytunnel --proxy "http://127.0.0.1:$PROXY_PORT")
[ "$r" = "403 000" ] || fail "CONNECT to the API by a name of this machine: $r"
r=$(export_as_ana "$WORK/bob/budget.json" --socks5-hostname "127.0.0.1:$PROXY_PORT")
[ "$r" = "000 000" ] || fail "SOCKS5 to the API by a name of this machine: $r"
r=$(as_ana curl -s --max-time 20 --noproxy '' --proxy "http://127.0.0.1:$PROXY_PORT" -D - -o /dev/null \
  "http://api.tormel.test:$API_PORT/health" | tr -d '\r')
grep -q '^HTTP/1.1 403' <<<"$r" && grep -qi '^X-Tormel-Proxy: refused' <<<"$r" || fail "forwarding to the API: $r"
[ "$(cat "$WORK/bob/budget.json")" = "bob's" ] && [ "$(stat -c '%u %a' "$WORK/bob/budget.json")" = "$BOB 600" ] &&
  [ "$(ls -A "$WORK/bob")" = budget.json ] || fail "the other user's folder changed: $(ls -la "$WORK/bob")"
code=$(as_ana curl -s --max-time 20 --noproxy '' -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" \
  -H "Content-Type: application/json" --data "{\"path\":\"$WORK/ana/recu.json\"}" "http://127.0.0.1:$API_PORT/receipt/export")
[ "$code" = 200 ] && [ "$(stat -c '%u' "$WORK/ana/recu.json")" = "$ANA" ] || fail "export into the user's own folder: $code"

state=$(api POST /disconnect)
[ "$(field status <<<"$state")" = disconnected ] || fail "disconnect: $state"
[ "$(field proxy <<<"$state")" = null ] || fail "proxy after the disconnect: $state"
[ "$(field error <<<"$state")" = null ] || fail "error after the disconnect: $state"
! curl -s --max-time 5 --noproxy '' --proxy "http://127.0.0.1:$PROXY_PORT" -o /dev/null "$URL" ||
  fail "the local proxy outlived the disconnect"

kill -TERM "$CORE_PID"
wait "$CORE_PID" || fail "the core ended with status $?"
CORE_PID=
echo "PASS"
