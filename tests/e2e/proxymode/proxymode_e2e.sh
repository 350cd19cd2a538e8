#!/usr/bin/env bash
# End to end: proxy mode in the simulated core, over its API. A connection in mode "proxy" reports its
# local proxy; curl through it (plain HTTP forwarding, CONNECT and SOCKS5) reaches this test's HTTP
# server, a local destination is refused, and after the disconnect the port is closed. The proxy
# refuses the machine's own and private addresses, so the server listens on a documentation address
# laid on the loopback interface of a private network namespace, where the core and curl run too.
# Usage: proxymode_e2e.sh CORE. Exit 77 (skipped) without root, unshare, python3 or curl.
set -euo pipefail

CORE=$(realpath "$1")
PY=/usr/bin/python3
. "$(dirname "$0")/../support/ns.sh"

if [ -z "${TORMEL_PROXYMODE_NS:-}" ]; then
  need_root
  need_tools unshare curl
  [ -x "$PY" ] || skip "python3 missing"
  unshare --net true 2>/dev/null || skip "cannot create a network namespace"
  exec unshare --net env TORMEL_PROXYMODE_NS=1 bash "$0" "$@"
fi

# ---------------------------------------------------------------- in the private network namespace
SITE=198.51.100.7
ip link set lo up
ip addr add "$SITE/32" dev lo
WORK=$(mktemp -d)
CORE_PID= WEB_PID=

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
