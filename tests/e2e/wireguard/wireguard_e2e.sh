#!/usr/bin/env bash
# Our WireGuard device (wgclient) on a real TUN interface in one network namespace, against wireguard-go in
# another, joined by a veth pair. Runs on its own as root:
#   bash tests/e2e/wireguard/wireguard_e2e.sh build/default/tests/e2e/wireguard/wgclient
# Exits 77 (skipped) when not root or when /dev/net/tun, namespaces, wireguard-go or wg are missing.
set -euo pipefail

WGCLIENT=${1:?usage: wireguard_e2e.sh PATH_TO_WGCLIENT}
. "$(dirname "$0")/../support/ns.sh"
need_root
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
need_tools wireguard-go wg ip curl python3

ns_init r
diagnose() {
  echo "--- wgclient stderr"; cat "$WORK/client.err" 2>/dev/null
  echo "--- wireguard-go log"; tail -20 "$WORK/wgg.log" 2>/dev/null
}

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

uapi_get() {
  python3 - "$WORK/client.sock" <<'PY'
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
gw_handshake() { ip netns exec "$NSG" wg show "$WGG" latest-handshakes | awk '{print $2}'; }

# ---- network: two namespaces joined by a veth pair, IPv4 and IPv6
ns_link 10.213.0.2/24 10.213.0.1/24
ip -n "$NSG" addr add fd13:213::1/64 dev "$VG" nodad
ip -n "$NSC" addr add fd13:213::2/64 dev "$VC" nodad

# ---- the gateway: wireguard-go and an HTTP server behind it
ns_keys
ns_gateway 10.214.0.1/24
mkdir -p "$WORK/www"
echo "through the tunnel" >"$WORK/www/index.html"
ip netns exec "$NSG" python3 -m http.server 8080 --bind 10.214.0.1 --directory "$WORK/www" >/dev/null 2>&1 &
PIDS+=($!)
listening() { ip netns exec "$1" ss -Hltn "src $2" | grep -q .; }
within 10 listening "$NSG" 10.214.0.1:8080 || fail "the gateway's HTTP server did not start"

start_client() {  # start_client CONFIG_TEXT [wgclient options...]
  printf '%s\n' "$1" >"$WORK/client.conf"
  shift
  : >"$WORK/client.out"
  ip netns exec "$NSC" "$WGCLIENT" --config "$WORK/client.conf" --uapi "$WORK/client.sock" "$@" \
    >"$WORK/client.out" 2>>"$WORK/client.err" &
  CLIENT_PID=$!
  within 10 grep -q '^name=' "$WORK/client.out" || fail "wgclient did not start"
  CLIF=$(sed -n 's/^name=//p' "$WORK/client.out")
  ip -n "$NSC" addr add 10.214.0.2/24 dev "$CLIF"
}
stop_client() {
  local p=$CLIENT_PID
  CLIENT_PID=
  kill "$p"
  wait "$p" || fail "wgclient ended with an error"
}

http_code() {  # http_code NAMESPACE URL
  ip netns exec "$1" curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$2" || true
}
recent() {  # recent NANOSECONDS: within the last minute
  local now; now=$(date +%s%N)
  [ "$1" -gt $((now - 60000000000)) ] && [ "$1" -le $((now + 5000000000)) ]
}
positive() { [ "${1:-0}" -gt 0 ]; }

CLKEY=$(hex "$CKEY")
GWKEY=$(hex "$GPUB")

# ---- 1. our device initiates (the configuration text the tunnel writes)
ns_reset_peer 10.214.0.2/32
start_client "private_key=$CLKEY
replace_peers=true
public_key=$GWKEY
endpoint=10.213.0.1:51820
persistent_keepalive_interval=25
replace_allowed_ips=true
allowed_ip=10.214.0.0/24"
check "client: the client's interface is named utunN" grep -q '^name=utun[0-9]*$' "$WORK/client.out"
check "client: HTTP through the tunnel answers 200" test "$(http_code "$NSC" http://10.214.0.1:8080/)" = 200
check "client: our stats show received traffic" positive "$(stat_of rx_bytes)"
check "client: our stats show sent traffic" positive "$(stat_of tx_bytes)"
check "client: our stats show a recent handshake" recent "$(handshake_ns)"
check "client: the gateway shows our handshake" positive "$(gw_handshake)"
stop_client

# ---- 2. the gateway initiates, over IPv6; our side knows no endpoint, so it can only answer
ns_reset_peer 10.214.0.2/32 endpoint "[fd13:213::2]:51821"
start_client "private_key=$CLKEY
listen_port=51821
replace_peers=true
public_key=$GWKEY
replace_allowed_ips=true
allowed_ip=10.214.0.0/24"
ip netns exec "$NSC" python3 -m http.server 8081 --bind 10.214.0.2 --directory "$WORK/www" >/dev/null 2>&1 &
PIDS+=($!)
within 10 listening "$NSC" 10.214.0.2:8081 || fail "the client's HTTP server did not start"
check "gateway: HTTP from the gateway through the tunnel answers 200" \
  test "$(http_code "$NSG" http://10.214.0.2:8081/)" = 200
check "gateway: our stats show a recent handshake" recent "$(handshake_ns)"
check "gateway: our stats show traffic" positive "$(stat_of rx_bytes)"
check "gateway: we learnt the gateway's IPv6 endpoint" test "$(stat_of endpoint)" = "[fd13:213::1]:51820"
check "gateway: the gateway shows the handshake" positive "$(gw_handshake)"
check "gateway: HTTP from our side on the same session answers 200" \
  test "$(http_code "$NSC" http://10.214.0.1:8080/)" = 200
stop_client

# ---- 3. shortened timers: a rekey with no user traffic, and the session survives it
ns_reset_peer 10.214.0.2/32
start_client "private_key=$CLKEY
replace_peers=true
public_key=$GWKEY
endpoint=10.213.0.1:51820
persistent_keepalive_interval=1
replace_allowed_ips=true
allowed_ip=10.214.0.0/24" --rekey-after-ms 2000
handshaken() { [ "$(handshake_ns)" != 0 ]; }
within 10 handshaken || true
first=$(handshake_ns)
check "rekey: a first handshake" positive "$first"
gw_first=$(gw_handshake)
rekeyed() { [ "$(handshake_ns)" -gt "$first" ]; }
check "rekey: a new handshake with no user traffic" within 15 rekeyed
gw_rekeyed() { [ "$(gw_handshake)" -gt "$gw_first" ]; }
check "rekey: the gateway saw it too" within 5 gw_rekeyed
check "rekey: HTTP through the renewed session answers 200" test "$(http_code "$NSC" http://10.214.0.1:8080/)" = 200
stop_client
check "wgclient logged no errors" test ! -s "$WORK/client.err"

echo "$failures failed"
[ "$failures" = 0 ]
