#!/usr/bin/env bash
# End to end: the real core (neither simulated service nor simulated tunnel) as a user's machine runs it,
# black-box over its local API. It runs as root in a client network namespace whose macOS tools are the
# stand-ins of ../net/shims (ifconfig, route, pfctl on its PATH; networksetup and osascript laid over
# /usr/sbin and /usr/bin in a private mount namespace), with TORMEL_API at tormel-service-standin (the
# simulated service behind the real wire format) on the namespace's loopback. The gateway it hands out is
# wireguard-go in a gateway namespace, with dnsmasq on its tunnel address and a web server behind it; a
# veth pair joins the two namespaces.
# Usage, as root: realcore_e2e.sh CORE STANDIN FORWARD (the tool stand-ins' shim_forward). Exit 77
# (skipped) without root, /dev/net/tun, namespaces, nftables, overlayfs, wireguard-go, dnsmasq or curl.
set -euo pipefail

CORE=$(realpath "${1:?usage: realcore_e2e.sh CORE STANDIN FORWARD}")
STANDIN=$(realpath "${2:?usage: realcore_e2e.sh CORE STANDIN FORWARD}")
FORWARD=$(realpath "${3:?usage: realcore_e2e.sh CORE STANDIN FORWARD}")
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$HERE/../support/ns.sh"

if [ -z "${TORMEL_REALCORE_NS:-}" ]; then
  need_root
  [ -c /dev/net/tun ] || skip "no /dev/net/tun"
  need_tools ip nft wireguard-go wg dnsmasq curl unshare "$PY"
  unshare --mount --propagation private true 2>/dev/null || skip "cannot create a mount namespace"
  exec unshare --mount --propagation private env TORMEL_REALCORE_NS=1 bash "$0" "$@"
fi

# ---------------------------------------------------------------- in the private mount namespace
ID=$(printf '%04x%04x' $((RANDOM)) $((RANDOM)))
NSC=trcc-$ID NSG=trcg-$ID
VC=rc$ID VG=rg$ID WGG=rgw$ID
CLIENT_IP=10.231.0.2 ENDPOINT_IP=10.231.0.1 LAN_IP=10.231.0.5 SITE=198.51.100.7
# The simulated service's tunnel: the device's address, the gateway's (its DNS server) and network.
TUN_IP=10.64.12.34 PEER_IP=10.64.0.1 TUN_NET=10.64.0.0/16
WORK=$(mktemp -d)
STATE=$WORK/state DATA=$WORK/data
mkdir -p "$STATE" "$WORK/sbin" "$WORK/bin" "$WORK/www"
PIDS=() MOUNTED=()
CORE_PID= SERVICE_PID= CORE_RUN=0

cleanup() {
  local rc=$?
  set +e
  [ -n "$CORE_PID" ] && kill -9 "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  ip netns del "$NSC" 2>/dev/null
  ip netns del "$NSG" 2>/dev/null
  rm -f "/var/run/wireguard/$WGG.sock"
  for m in "${MOUNTED[@]}"; do umount -l "$m"; done
  if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
    echo "--- tool calls:"; tail -40 "$STATE/calls.log" 2>/dev/null
    for f in "$WORK"/core*.log; do [ -f "$f" ] && { echo "--- $(basename "$f"):"; cat "$f"; }; done
    echo "--- service:"; tail -40 "$WORK/service.log" 2>/dev/null
    echo "--- wireguard-go:"; tail -20 "$WORK/wgg.log" 2>/dev/null
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# wait_up_to WHAT SECONDS COMMAND...: for the waits longer than wait_for's; polls briskly at first,
# then gently, as the commands polled here start curl and python.
wait_up_to() {
  local start=$SECONDS
  while ! "${@:3}" >/dev/null 2>&1; do
    [ "$SECONDS" -le $((start + $2)) ] || fail "timed out waiting for $1"
    if [ "$SECONDS" -le $((start + 2)) ]; then sleep 0.05; else sleep 0.5; fi
  done
}

# ---------------------------------------------------------------- the macOS tools
# Links to the stand-ins, which start in the client's namespace once it exists.
ln -s "$WORK/tools/networksetup" "$WORK/sbin/networksetup"
ln -s "$WORK/tools/osascript" "$WORK/bin/osascript"
for d in sbin bin; do
  mount -t overlay overlay -o "lowerdir=$WORK/$d:/usr/$d" "/usr/$d" 2>/dev/null || skip "overlayfs unusable"
  MOUNTED+=("/usr/$d")
done
cat >"$STATE/services.json" <<'EOF'
[
 {"name": "Wi-Fi", "dns": ["192.168.1.1"], "ipv6": "Automatic",
  "web": {"enabled": true, "server": "proxy.corp", "port": 3128},
  "secure": {"enabled": false, "server": "", "port": 0},
  "socks": {"enabled": false, "server": "", "port": 0},
  "auto": {"enabled": false, "url": ""}, "bypass": ["intranet.corp"]},
 {"name": "USB 10/100 LAN", "dns": [], "ipv6": "Automatic"}
]
EOF
echo '{"tokens": []}' >"$STATE/pf.json"

# ---------------------------------------------------------------- network
ip netns add "$NSC" 2>/dev/null || skip "cannot create network namespaces"
ip netns add "$NSG"
inc nft list tables >/dev/null 2>&1 || skip "nftables unusable"
# The client's LAN: the gateway's endpoint, which is also its router, and one more host on it.
ns_link "$CLIENT_IP/24" "$ENDPOINT_IP/24"
ip -n "$NSC" route add default via "$ENDPOINT_IP"
ip -n "$NSG" addr add "$LAN_IP/24" dev "$VG"
ip -n "$NSG" addr add "$SITE/32" dev lo
shims_start "$FORWARD" "$WORK/tools" ip netns exec "$NSC"

GKEY=$(wg genkey)
GPUB=$(wg pubkey <<<"$GKEY")
ns_gateway "$PEER_IP/16"

# Servers start through "ip netns exec" itself, so that $! is the server and cleanup ends it.
ip netns exec "$NSG" dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --pid-file= --bind-interfaces \
  --listen-address="$PEER_IP" --local=/tormel.test/ --log-queries --host-record=web.tormel.test,"$SITE" \
  --log-facility="$WORK/dnsmasq.log" >/dev/null 2>&1 &
PIDS+=($!)
# A web server on every gateway address: /ip answers with the caller's address, the rest are files.
head -c 3000 /dev/urandom | base64 >"$WORK/www/page.txt"
ip netns exec "$NSG" "$PY" -c '
import functools, http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/ip":
            return super().do_GET()
        body = self.client_address[0].encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("0.0.0.0", 8080), functools.partial(H, directory=sys.argv[1])).serve_forever()
' "$WORK/www" >"$WORK/web.log" 2>&1 &
PIDS+=($!)
wait_for "dnsmasq" grep -q "started" "$WORK/dnsmasq.log"
wait_for "the web server" ing "$PY" -c "import socket; socket.create_connection(('$SITE', 8080), 1)"

# seen_as HOST [CURL OPTIONS...]: the address the web server at HOST saw the client come from.
seen_as() { inc curl -sS --proxy '' --max-time 5 "${@:2}" "http://$1:8080/ip"; }
# A dropped SYN only ever times out; a short wait tells it from an answer.
blocked() { ! inc curl -s --proxy '' --max-time 1 -o /dev/null "http://$1:8080/ip"; }
expect_seen() {  # expect_seen HOST SOURCE WHAT [CURL OPTIONS...]
  local s
  s=$(seen_as "$1" "${@:4}") || fail "$3: $1 unreachable"
  [ "$s" = "$2" ] || fail "$3: $1 saw the client as \"$s\", not $2"
}

# ---------------------------------------------------------------- the service
ip netns exec "$NSC" "$STANDIN" "$ENDPOINT_IP:51820" "$GPUB" "$WORK/peers" >"$WORK/service.out" 2>"$WORK/service.log" &
SERVICE_PID=$!
wait_up_to "the service" 15 grep -q "^listening " "$WORK/service.out"
SERVICE_PORT=$(awk '/^listening /{print $2}' "$WORK/service.out")

# ---------------------------------------------------------------- the core and its API
API_PORT=$(inc "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_core() {
  CORE_RUN=$((CORE_RUN + 1))
  CORE_LOG=$WORK/core$CORE_RUN.log
  ip netns exec "$NSC" env -i PATH="$WORK/tools:$PATH" HOME="$WORK" TORMEL_SHIM_STATE="$STATE" TORMEL_HOME="$DATA" \
    TORMEL_API="http://127.0.0.1:$SERVICE_PORT" TORMEL_LISTEN="127.0.0.1:$API_PORT" "$CORE" 2>"$CORE_LOG" &
  CORE_PID=$!
  core_wait "$CORE_PID" "$API_PORT" inc
  grep -q "tormel-core (réel) sur http://127.0.0.1:$API_PORT" "$CORE_LOG" || fail "the core is not the real one"
}
# stop_core SIGNAL: the core ends within its own limits (15 s, and some slack) with status 0.
stop_core() {
  kill "-$1" "$CORE_PID"
  local until=$((SECONDS + 25)) rc=0
  while kill -0 "$CORE_PID" 2>/dev/null; do
    [ "$SECONDS" -le "$until" ] || fail "the core outlived SIG$1"
    sleep 0.05
  done
  wait "$CORE_PID" || rc=$?
  CORE_PID=
  return "$rc"
}
api() {  # api METHOD PATH [BODY [CURL OPTIONS...]]
  local method=$1 path=$2 body=${3:-}
  shift $(($# < 3 ? $# : 3))
  inc curl -sS --noproxy '*' --max-time 20 -H "Authorization: Bearer $(cat "$DATA/api-token")" \
    -H "Content-Type: application/json" -X "$method" "http://127.0.0.1:$API_PORT$path" ${body:+--data "$body"} "$@"
}
status_is() { [ "$(api GET /state | field status)" = "$1" ]; }
# connect MODE: asks for a connection and waits for it; prints the state.
connect() {
  local code
  code=$(api POST /connect "{\"country\":\"FR\",\"mode\":\"$1\"}" -o /dev/null -w '%{http_code}')
  [ "$code" = 202 ] || fail "connect ($1) answered $code"
  wait_up_to "the $1 connection" 60 status_is connected
  api GET /state
}
disconnect() {
  local state
  state=$(api POST /disconnect)
  [ "$(field status <<<"$state")" = disconnected ] || fail "disconnect: $state"
}

snapshot() {
  {
    echo "## links"; ip -n "$NSC" -o link show
    echo "## addresses"; ip -n "$NSC" -o addr show
    echo "## routes"; ip -n "$NSC" route show table all
    ip -n "$NSC" -6 route show table all
    echo "## nft"; inc nft list ruleset
    echo "## services and pf"
    # The proxy settings in effect: a disabled proxy's server and port are not.
    "$PY" - "$STATE/services.json" "$STATE/pf.json" <<'PYEOF'
import json, sys
services = json.load(open(sys.argv[1]))
for s in services:
    for k in ("web", "secure", "socks"):
        p = s.get(k, {})
        s[k] = [p["server"], p["port"]] if p.get("enabled") else None
    a = s.get("auto", {})
    s["auto"] = a["url"] if a.get("enabled") else None
    s.setdefault("bypass", [])
print(json.dumps(services, sort_keys=True))
print(json.dumps(json.load(open(sys.argv[2])), sort_keys=True))
PYEOF
  } >"$1"
}
same_as() {  # same_as SNAPSHOT WHAT
  snapshot "$WORK/now"
  diff -u "$1" "$WORK/now" >&2 || fail "$2: the host is not as before"
}

# ---------------------------------------------------------------- sign-in
start_core
state=$(api POST /login/verify '{"email":"ana@example.org","code":"123456"}')
[ "$(field status <<<"$state")" = disconnected ] || fail "sign-in: $state"
# The gateway admits the device the service registered.
wait_up_to "the device's registration" 15 test -s "$WORK/peers"
ing wg set "$WGG" peer "$(tail -1 "$WORK/peers")" allowed-ips "$TUN_IP/32"

# ---------------------------------------------------------------- 1. vpn mode
snapshot "$WORK/before"
expect_seen "$SITE" "$CLIENT_IP" "before the tunnel"
expect_seen "$LAN_IP" "$CLIENT_IP" "the LAN before the tunnel"
state=$(connect vpn)
[ "$(field killSwitch active <<<"$state")" = true ] || fail "kill switch not armed: $state"
UTUN=$(ip -n "$NSC" -o link show | awk -F': ' '$2 ~ /^utun[0-9]+$/ {print $2}')
[ -n "$UTUN" ] || fail "no utun interface: $(ip -n "$NSC" -o link show)"
expect_seen "$SITE" "$TUN_IP" "the site through the tunnel"
inc curl -sS --proxy '' --max-time 10 -o "$WORK/got.txt" "http://$SITE:8080/page.txt" || fail "download"
cmp -s "$WORK/got.txt" "$WORK/www/page.txt" || fail "the download differs"
routes=$(ip -n "$NSC" route show; ip -n "$NSC" -6 route show)
for r in "0.0.0.0/1 dev $UTUN" "128.0.0.0/1 dev $UTUN" "::/1 dev $UTUN" "8000::/1 dev $UTUN" \
  "$ENDPOINT_IP via $ENDPOINT_IP dev $VC" "default via $ENDPOINT_IP dev $VC"; do
  has "$routes" "$r" "routes while connected"
done
"$PY" - "$STATE/services.json" "$PEER_IP" <<'EOF' || fail "network services while connected: $(cat "$STATE/services.json")"
import json, sys
for s in json.load(open(sys.argv[1])):
    assert s["dns"] == [sys.argv[2]] and s["ipv6"] == "Off", s
EOF
has "$(inc nft list ruleset)" "oifname \"$UTUN\" accept" "the tunnel passes the kill switch"
blocked "$LAN_IP" || fail "a destination outside the policy passes the kill switch"
expect_seen "$ENDPOINT_IP" "$CLIENT_IP" "the endpoint under the kill switch"
expect_seen "$PEER_IP" "$TUN_IP" "the gateway through the tunnel"
disconnect
same_as "$WORK/before" "after the vpn disconnect"
expect_seen "$LAN_IP" "$CLIENT_IP" "the LAN after the disconnect"
echo "ok 1 vpn mode"

# ---------------------------------------------------------------- 2. proxy mode
# check_proxies original|PORT: the services' proxy settings are the user's own, or point at PORT.
check_proxies() {
  "$PY" - "$STATE/services.json" "$1" <<'PYEOF' || fail "proxy settings ($1): $(cat "$STATE/services.json")"
import json, sys
for s in json.load(open(sys.argv[1])):
    on = {k: [s[k]["server"], s[k]["port"]] for k in ("web", "secure", "socks") if s.get(k, {}).get("enabled")}
    if sys.argv[2] == "original":
        assert on == ({"web": ["proxy.corp", 3128]} if s["name"] == "Wi-Fi" else {}), (s["name"], on)
    else:
        p = ["127.0.0.1", int(sys.argv[2])]
        assert on == {"web": p, "secure": p, "socks": p}, (s["name"], on)
PYEOF
}
# The client reaches nothing beyond its LAN: only the tunnel leads to the site.
ip -n "$NSC" route del default
snapshot "$WORK/before"
! seen_as "$SITE" >/dev/null 2>&1 || fail "the site is reachable without the tunnel"
state=$(connect proxy)
[ "$(field killSwitch active <<<"$state")" = false ] || fail "kill switch armed in proxy mode: $state"
[ "$(field proxy host <<<"$state")" = 127.0.0.1 ] || fail "proxy: $state"
PROXY_PORT=$(field proxy port <<<"$state")
check_proxies "$PROXY_PORT"
for how in "--proxy http://127.0.0.1:$PROXY_PORT" "--proxytunnel --proxy http://127.0.0.1:$PROXY_PORT"; do
  # shellcheck disable=SC2086
  expect_seen "$SITE" "$TUN_IP" "through the local proxy ($how)" $how
done
# SOCKS5 with the name resolved through the tunnel, by the gateway's DNS.
inc curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$PROXY_PORT" -o "$WORK/got.txt" \
  "http://web.tormel.test:8080/page.txt" || fail "SOCKS5 download"
cmp -s "$WORK/got.txt" "$WORK/www/page.txt" || fail "the SOCKS5 download differs"
grep -q "query\[A\] web.tormel.test from $TUN_IP" "$WORK/dnsmasq.log" || fail "the name was not asked through the tunnel"
disconnect
check_proxies original
same_as "$WORK/before" "after the proxy disconnect"
ip -n "$NSC" route add default via "$ENDPOINT_IP"
echo "ok 2 proxy mode"

# ---------------------------------------------------------------- 3. the gateway stops answering
# The real core counts a tunnel as lost after 180 s without a handshake: this one takes about four
# minutes and runs with TORMEL_E2E_SLOW=1 (ctest sets it in the build without sanitizers).
if [ -n "${TORMEL_E2E_SLOW:-}" ]; then
  connect vpn >/dev/null
  # Whatever reaches the gateway's link other than its endpoint would have left outside the tunnel.
  ing nft -f - <<NFT
table inet leak {
  chain in {
    type filter hook input priority 0; policy accept;
    iifname "$VG" ip daddr != $ENDPOINT_IP counter
  }
}
table inet mute {
  chain in {
    type filter hook input priority -10; policy accept;
    udp dport 51820 drop
  }
}
NFT
  wait_up_to "the tunnel's loss" 240 status_is offline
  state=$(api GET /state)
  [ "$(field offline attempt <<<"$state")" -ge 1 ] || fail "offline: $state"
  left=$(field offline retryInSeconds <<<"$state")
  [ "$left" -ge 1 ] && [ "$left" -le 30 ] || fail "offline countdown: $state"
  [ "$(field killSwitch active <<<"$state")" = true ] || fail "kill switch while offline: $state"
  blocked "$LAN_IP" || fail "a destination outside the policy passes while offline"
  ! seen_as "$SITE" >/dev/null 2>&1 || fail "the site answered while the gateway was silent"
  ing nft delete table inet mute
  wait_up_to "the reconnection" 60 status_is connected
  wait_up_to "the tunnel's return" 30 seen_as "$SITE"
  expect_seen "$SITE" "$TUN_IP" "the site after the gateway came back"
  has "$(ing nft list table inet leak)" "counter packets 0 bytes 0" "traffic outside the tunnel meanwhile"
  ing nft delete table inet leak
  disconnect
  echo "ok 3 offline"
fi

signed_in_and_disconnected() {  # signed_in_and_disconnected WHAT
  local state
  state=$(api GET /state)
  [ "$(field status <<<"$state")" = disconnected ] || fail "$1: $state"
  [ "$(field user email <<<"$state")" = ana@example.org ] || fail "$1: not signed in: $state"
}
RESTORED="proxy système : restauration des réglages d'origine après une fermeture brutale"
NET_RESTORED="configuration réseau : restauration des réglages d'origine après une fermeture brutale"

# ---------------------------------------------------------------- 5. SIGTERM while connected
for mode in vpn proxy; do
  snapshot "$WORK/before"
  connect "$mode" >/dev/null
  stop_core TERM || fail "the core stopped in $mode mode with status $?"
  same_as "$WORK/before" "after SIGTERM in $mode mode"
  start_core
  ! grep -qF "$RESTORED" "$CORE_LOG" || fail "a restore after a clean stop"
  ! grep -qF "$NET_RESTORED" "$CORE_LOG" || fail "a network restore after a clean stop"
  signed_in_and_disconnected "after SIGTERM in $mode mode"
done
echo "ok 5 SIGTERM"

# ---------------------------------------------------------------- 4. kill -9 while connected
# What a killed vpn session changed on the host (DNS, IPv6, the endpoint's route, pf's reference) is
# put back by the next start, with one log line.
snapshot "$WORK/before"
connect vpn >/dev/null
kill -9 "$CORE_PID"
wait "$CORE_PID" 2>/dev/null || true
CORE_PID=
has "$(inc nft list ruleset)" "drop" "the kill switch left by the killed core"
blocked "$LAN_IP" || fail "no kill switch left after the kill"
start_core
hasnt "$(inc nft list ruleset)" "table inet pf_" "the stale kill switch after the restart"
same_as "$WORK/before" "after kill -9 in vpn mode and a restart"
[ "$(grep -cF "$NET_RESTORED" "$CORE_LOG")" = 1 ] || fail "not one network restore log line"
expect_seen "$LAN_IP" "$CLIENT_IP" "the LAN after the restart"
! grep -qF "$RESTORED" "$CORE_LOG" || fail "a system proxy restore after a vpn session"
signed_in_and_disconnected "after kill -9 in vpn mode"

state=$(connect proxy)
PROXY_PORT=$(field proxy port <<<"$state")
kill -9 "$CORE_PID"
wait "$CORE_PID" 2>/dev/null || true
CORE_PID=
check_proxies "$PROXY_PORT"
start_core
[ "$(grep -cF "$RESTORED" "$CORE_LOG")" = 1 ] || fail "not one restore log line"
check_proxies original
signed_in_and_disconnected "after kill -9 in proxy mode"
echo "ok 4 kill -9"

stop_core TERM || fail "the core stopped with status $?"
echo "PASS"
