#!/usr/bin/env bash
# End to end: the proxy mode's tunnel (our WireGuard device over the userspace stack, driven by
# netstacktun_e2e_driver in a client namespace) against wireguard-go in a gateway namespace, with
# dnsmasq answering the test names on the gateway's tunnel address and a web server behind it. The
# client namespace has no route to the gateway's networks and its resolver cannot name them: every
# fetch goes through the tunnel, by the tunnel's DNS; the namespace's links, addresses, routes and
# resolv.conf are the same before, during and after.
# Runs on its own as root:
#   bash tests/e2e/netstacktun/netstacktun_e2e.sh build/default/tests/e2e/netstacktun/netstacktun_e2e_driver
# Exit 77 (skipped) without root, namespaces, wireguard-go or dnsmasq.
set -euo pipefail

DRIVER=$(realpath "${1:?usage: netstacktun_e2e.sh PATH_TO_DRIVER}")
PY=/usr/bin/python3
. "$(dirname "$0")/../support/ns.sh"

need_root
need_tools ip wireguard-go wg dnsmasq getent "$PY"

ns_init s
CLIENT_IP=10.231.0.2 ENDPOINT_IP=10.231.0.1 OUTSIDE_IP=203.0.113.1 PEER_IP=10.99.0.1 TUN_IP=10.99.0.2
diagnose() {
  echo "--- driver's standard error:"; cat "$WORK/driver.err" 2>/dev/null
  echo "--- dnsmasq:"; tail -20 "$WORK/dnsmasq.log" 2>/dev/null
  echo "--- wireguard-go:"; tail -20 "$WORK/wgg.log" 2>/dev/null
}

# ---------------------------------------------------------------- network
# The client reaches the gateway's endpoint on the shared link, and nothing beyond it.
ns_link "$CLIENT_IP/24" "$ENDPOINT_IP/24"
ip -n "$NSG" addr add "$OUTSIDE_IP/32" dev lo
ns_keys
ns_gateway "$PEER_IP/24"

# Servers start through "ip netns exec" itself, so that $! is the server and cleanup ends it.
# The tunnel's DNS server, on the gateway's tunnel address only; tormel.test is its own zone.
ip netns exec "$NSG" dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --pid-file= --bind-interfaces \
  --listen-address="$PEER_IP" --local=/tormel.test/ --host-record=web.tormel.test,"$OUTSIDE_IP" \
  --host-record=gateway.tormel.test,"$PEER_IP" --cname=www.tormel.test,web.tormel.test --log-queries --log-facility="$WORK/dnsmasq.log" >/dev/null 2>&1 &
PIDS+=($!)
# A web server, and a listener that accepts and stays silent, behind the gateway.
mkdir -p "$WORK/www"
printf "bonjour du tunnel" >"$WORK/www/hello.txt"
ip netns exec "$NSG" "$PY" -m http.server --bind "$OUTSIDE_IP" --directory "$WORK/www" 8080 >"$WORK/web.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NSG" "$PY" -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("'"$OUTSIDE_IP"'", 9090)); s.listen(4)
held = []
while True:
    c, _ = s.accept(); held.append(c)
' >/dev/null 2>&1 &
PIDS+=($!)
wait_for "dnsmasq" grep -q "started" "$WORK/dnsmasq.log"
wait_for "the web server" ing "$PY" -c "import socket; socket.create_connection(('$OUTSIDE_IP', 8080), 1)"

# ---------------------------------------------------------------- driver
driver_start ip netns exec "$NSC" "$DRIVER"
expect_err() {  # expect_err LINE TEXT: the answer is an error containing TEXT
  local r
  r=$(cmd "$1")
  [[ "$r" == err*"$2"* ]] || fail "$1 -> $r, wanted an error with \"$2\""
}

snapshot_more() { echo "## resolv.conf"; inc cat /etc/resolv.conf; }

KEYS="$(hex "$CKEY") $(hex "$GPUB")"
UP="up $KEYS $ENDPOINT_IP:51820 $TUN_IP/32 $PEER_IP 0.0.0.0/0,::/0 0"
snapshot "$WORK/before"

# Outside the tunnel the gateway's networks are unreachable and the names unknown.
! inc "$PY" -c "import socket; socket.create_connection(('$OUTSIDE_IP', 8080), 2)" 2>/dev/null ||
  fail "the client namespace reaches the web server without the tunnel"
! inc timeout 10 getent hosts web.tormel.test >/dev/null || fail "the host's resolver knows the test name"

# ---------------------------------------------------------------- 1. a session
ns_reset_peer "$TUN_IP/32"
expect_ok "$UP" >/dev/null
r=$(expect_ok "get web.tormel.test:8080 /hello.txt")
[ "$r" = "200 bonjour du tunnel" ] || fail "fetch by name: $r"
grep -q "query\[A\] web.tormel.test from $TUN_IP" "$WORK/dnsmasq.log" || fail "the name was not asked through the tunnel"
! grep -q "query\[AAAA\]" "$WORK/dnsmasq.log" || fail "an IPv4 tunnel asked for IPv6 addresses"
r=$(expect_ok "get www.tormel.test:8080 /hello.txt")
[ "$r" = "200 bonjour du tunnel" ] || fail "fetch through a CNAME: $r"
r=$(expect_ok "get $OUTSIDE_IP:8080 /hello.txt")
[ "$r" = "200 bonjour du tunnel" ] || fail "fetch by address: $r"
expect_err "get nowhere.tormel.test:8080 /" "nom introuvable"
# A name the tunnel's DNS maps to a local address is refused, never dialled.
expect_err "get gateway.tormel.test:53 /" "destination locale refusée"
expect_err "get $OUTSIDE_IP:8081 /" "connexion refusée"
same_as_before "while up"

read -r rx tx hs lat <<<"$(expect_ok stats)"
[ "$rx" -gt 0 ] && [ "$tx" -gt 0 ] || fail "traffic figures rx=$rx tx=$tx"
now=$(date +%s%N)
[ "$hs" -gt $((now - 60000000000)) ] && [ "$hs" -le "$now" ] || fail "handshake time $hs, now $now"
[ "$lat" -ge 0 ] && [ "$lat" -lt 2000 ] || fail "latency $lat"

expect_err "$UP" "tunnel déjà ouvert"
r=$(expect_ok "get web.tormel.test:8080 /hello.txt")
[ "$r" = "200 bonjour du tunnel" ] || fail "the session after a refused Up: $r"

# ---------------------------------------------------------------- 2. Down under a connection
expect_ok "hold $OUTSIDE_IP:9090" >/dev/null
expect_ok down >/dev/null
expect_err held "tunnel fermé"
expect_err "get web.tormel.test:8080 /hello.txt" "tunnel fermé"
expect_err stats "tunnel fermé"
expect_ok down >/dev/null
same_as_before "after Down"

# ---------------------------------------------------------------- 3. a second session
ns_reset_peer "$TUN_IP/32"
expect_ok "$UP" >/dev/null
r=$(expect_ok "get web.tormel.test:8080 /hello.txt")
[ "$r" = "200 bonjour du tunnel" ] || fail "fetch in a second session: $r"
expect_ok down >/dev/null
same_as_before "after the second session"

# ---------------------------------------------------------------- end
driver_end
echo "PASS"
