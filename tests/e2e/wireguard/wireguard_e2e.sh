#!/usr/bin/env bash
# Our WireGuard device (wgclient) on a real TUN interface in one network namespace, against wireguard-go in
# another, joined by a veth pair. Runs on its own as root:
#   bash tests/e2e/wireguard/wireguard_e2e.sh build/default/tests/e2e/wireguard/wgclient
# Exits 77 (skipped) when not root or when /dev/net/tun, wireguard-go or wg is missing.
set -euo pipefail

WGCLIENT=${1:?usage: wireguard_e2e.sh PATH_TO_WGCLIENT}
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in wireguard-go wg ip curl python3; do
  command -v "$tool" >/dev/null || skip "$tool missing"
done

# Unique names: wireguard-go's control sockets share one folder across namespaces.
tag=$(printf '%x' $(( ($$ * 7919 + RANDOM) % 65536 )))
GW=twg-gw-$tag
CL=twg-cl-$tag
GWIF=twgg$tag
VA=twga$tag
VB=twgb$tag
tmp=$(mktemp -d)
pids=()
CLIENT_PID=

cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$GW" 2>/dev/null || true
  ip netns del "$CL" 2>/dev/null || true
  rm -f "/var/run/wireguard/$GWIF.sock"
  if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
    echo "--- wgclient stderr"; cat "$tmp/client.err" 2>/dev/null || true
    echo "--- wireguard-go log"; tail -20 "$tmp/wg-go.log" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}
hex() { echo "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'; }

uapi_get() {
  python3 - "$tmp/client.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"get=1\n\n")
d = b""
while not d.endswith(b"\n\n"):
    c = s.recv(65536)
    if not c:
        break
    d += c
sys.stdout.write(d.decode())
PY
}
stat_of() { uapi_get | sed -n "s/^$1=//p" | tail -1; }
handshake_ns() { uapi_get | awk -F= '/^last_handshake_time_sec=/{s=$2} /^last_handshake_time_nsec=/{n=$2} END{printf "%d%09d\n", s, n}'; }
gw_handshake() { ip netns exec "$GW" wg show "$GWIF" latest-handshakes | awk '{print $2}'; }

# ---- network: two namespaces joined by a veth pair, IPv4 and IPv6
ip netns add "$GW"
ip netns add "$CL"
ip link add "$VA" netns "$GW" type veth peer name "$VB" netns "$CL"
ip -n "$GW" addr add 10.213.0.1/24 dev "$VA"
ip -n "$CL" addr add 10.213.0.2/24 dev "$VB"
ip -n "$GW" addr add fd13:213::1/64 dev "$VA" nodad
ip -n "$CL" addr add fd13:213::2/64 dev "$VB" nodad
for ns in "$GW" "$CL"; do ip -n "$ns" link set lo up; done
ip -n "$GW" link set "$VA" up
ip -n "$CL" link set "$VB" up

# ---- keys
umask 077
wg genkey >"$tmp/gw.key"
wg genkey >"$tmp/cl.key"
GWPUB=$(wg pubkey <"$tmp/gw.key")
CLPUB=$(wg pubkey <"$tmp/cl.key")

# ---- the gateway: wireguard-go and an HTTP server behind it
ip netns exec "$GW" wireguard-go -f "$GWIF" >"$tmp/wg-go.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "/var/run/wireguard/$GWIF.sock" || { echo "wireguard-go did not start"; exit 1; }
ip netns exec "$GW" wg set "$GWIF" private-key "$tmp/gw.key" listen-port 51820
ip -n "$GW" addr add 10.214.0.1/24 dev "$GWIF"
ip -n "$GW" link set "$GWIF" up
mkdir -p "$tmp/www"
echo "through the tunnel" >"$tmp/www/index.html"
ip netns exec "$GW" python3 -m http.server 8080 --bind 10.214.0.1 --directory "$tmp/www" >/dev/null 2>&1 &
pids+=($!)
listening() { ip netns exec "$1" ss -Hltn "src $2" | grep -q .; }
wait_for 10 listening "$GW" 10.214.0.1:8080 || { echo "the gateway's HTTP server did not start"; exit 1; }

reset_gateway_peer() {  # a fresh peer entry, so no session survives from a previous step
  ip netns exec "$GW" wg set "$GWIF" peer "$CLPUB" remove
  ip netns exec "$GW" wg set "$GWIF" peer "$CLPUB" allowed-ips 10.214.0.2/32 "$@"
}

start_client() {  # start_client CONFIG_TEXT [wgclient options...]
  printf '%s\n' "$1" >"$tmp/client.conf"
  shift
  : >"$tmp/client.out"
  ip netns exec "$CL" "$WGCLIENT" --config "$tmp/client.conf" --uapi "$tmp/client.sock" "$@" \
    >"$tmp/client.out" 2>>"$tmp/client.err" &
  CLIENT_PID=$!
  pids+=("$CLIENT_PID")
  wait_for 10 grep -q '^name=' "$tmp/client.out" || { echo "wgclient did not start"; exit 1; }
  CLIF=$(sed -n 's/^name=//p' "$tmp/client.out")
  ip -n "$CL" addr add 10.214.0.2/24 dev "$CLIF"
}
stop_client() {
  kill "$CLIENT_PID"
  wait "$CLIENT_PID" || { echo "wgclient ended with an error"; exit 1; }
}

http_code() {  # http_code NAMESPACE URL
  ip netns exec "$1" curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$2" || true
}
recent() {  # recent NANOSECONDS: within the last minute
  local now; now=$(date +%s%N)
  [ "$1" -gt $((now - 60000000000)) ] && [ "$1" -le $((now + 5000000000)) ]
}
positive() { [ "${1:-0}" -gt 0 ]; }

CLKEY=$(hex "$(cat "$tmp/cl.key")")
GWKEY=$(hex "$GWPUB")

# ---- 1. our device initiates (the configuration text the tunnel writes)
reset_gateway_peer
start_client "private_key=$CLKEY
replace_peers=true
public_key=$GWKEY
endpoint=10.213.0.1:51820
persistent_keepalive_interval=25
replace_allowed_ips=true
allowed_ip=10.214.0.0/24"
check "client: the client's interface is named utunN" grep -q '^name=utun[0-9]*$' "$tmp/client.out"
check "client: HTTP through the tunnel answers 200" test "$(http_code "$CL" http://10.214.0.1:8080/)" = 200
check "client: our stats show received traffic" positive "$(stat_of rx_bytes)"
check "client: our stats show sent traffic" positive "$(stat_of tx_bytes)"
check "client: our stats show a recent handshake" recent "$(handshake_ns)"
check "client: the gateway shows our handshake" positive "$(gw_handshake)"
stop_client

# ---- 2. the gateway initiates, over IPv6; our side knows no endpoint, so it can only answer
reset_gateway_peer endpoint "[fd13:213::2]:51821"
start_client "private_key=$CLKEY
listen_port=51821
replace_peers=true
public_key=$GWKEY
replace_allowed_ips=true
allowed_ip=10.214.0.0/24"
ip netns exec "$CL" python3 -m http.server 8081 --bind 10.214.0.2 --directory "$tmp/www" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 listening "$CL" 10.214.0.2:8081 || { echo "the client's HTTP server did not start"; exit 1; }
check "gateway: HTTP from the gateway through the tunnel answers 200" \
  test "$(http_code "$GW" http://10.214.0.2:8081/)" = 200
check "gateway: our stats show a recent handshake" recent "$(handshake_ns)"
check "gateway: our stats show traffic" positive "$(stat_of rx_bytes)"
check "gateway: we learnt the gateway's IPv6 endpoint" test "$(stat_of endpoint)" = "[fd13:213::1]:51820"
check "gateway: the gateway shows the handshake" positive "$(gw_handshake)"
check "gateway: HTTP from our side on the same session answers 200" \
  test "$(http_code "$CL" http://10.214.0.1:8080/)" = 200
stop_client

# ---- 3. shortened timers: a rekey with no user traffic, and the session survives it
reset_gateway_peer
start_client "private_key=$CLKEY
replace_peers=true
public_key=$GWKEY
endpoint=10.213.0.1:51820
persistent_keepalive_interval=1
replace_allowed_ips=true
allowed_ip=10.214.0.0/24" --rekey-after-ms 2000
handshaken() { [ "$(handshake_ns)" != 0 ]; }
wait_for 10 handshaken || true
first=$(handshake_ns)
check "rekey: a first handshake" positive "$first"
gw_first=$(gw_handshake)
rekeyed() { [ "$(handshake_ns)" -gt "$first" ]; }
check "rekey: a new handshake with no user traffic" wait_for 15 rekeyed
gw_rekeyed() { [ "$(gw_handshake)" -gt "$gw_first" ]; }
check "rekey: the gateway saw it too" wait_for 5 gw_rekeyed
check "rekey: HTTP through the renewed session answers 200" test "$(http_code "$CL" http://10.214.0.1:8080/)" = 200
stop_client
check "wgclient logged no errors" test ! -s "$tmp/client.err"

echo "$failures failed"
[ "$failures" = 0 ]
