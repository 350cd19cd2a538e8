#!/usr/bin/env bash
# End to end: the system tunnel as the core brings it up (our WireGuard device on a TUN interface
# named utunN, darwinNet configuring the host) and the pf kill switch, driven by wgtun_e2e_driver in a
# client network namespace whose ifconfig, route, networksetup and pfctl are the stand-ins of
# ../net/shims. A gateway namespace runs wireguard-go and a TCP listener; a veth pair joins the two.
# Runs on its own as root:
#   bash tests/e2e/wgtun/wgtun_e2e.sh build/default/tests/e2e/wgtun/wgtun_e2e_driver \
#     build/default/tests/e2e/net/shim_forward
# Exit 77 (skipped) without root, /dev/net/tun, namespaces, nftables or wireguard-go.
set -euo pipefail

DRIVER=$(realpath "${1:?usage: wgtun_e2e.sh DRIVER FORWARD}")
FORWARD=$(realpath "${2:?usage: wgtun_e2e.sh DRIVER FORWARD}")
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$HERE/../support/ns.sh"

need_root
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
need_tools ip nft wireguard-go wg "$PY"

ns_init w
CLIENT_IP=10.231.0.2 ENDPOINT_IP=10.231.0.1 OUTSIDE_IP=10.232.0.1 PEER_IP=10.99.0.1 TUN_IP=10.99.0.2
STATE=$WORK/state
mkdir -p "$STATE"
diagnose() {
  echo "--- tool calls:"; cat "$STATE/calls.log" 2>/dev/null
  echo "--- driver's standard error:"; cat "$WORK/driver.err" 2>/dev/null
  echo "--- wireguard-go:"; tail -20 "$WORK/wgg.log" 2>/dev/null
}
inc nft list tables >/dev/null 2>&1 || skip "nftables unusable"

# ---------------------------------------------------------------- network
ns_link "$CLIENT_IP/24" "$ENDPOINT_IP/24"
ip -n "$NSC" route add default via "$ENDPOINT_IP"
ip -n "$NSG" addr add "$OUTSIDE_IP/32" dev lo

# On every gateway address: port 8080 greets with the caller's address ("hello 10.99.0.2" through the
# tunnel), port 53 notes who connected (the tunnel's latency probe).
ip netns exec "$NSG" "$PY" -c '
import socket, sys, threading
def listener(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port)); s.listen(16)
    return s
def serve(s, greet):
    while True:
        c, a = s.accept()
        if greet:
            c.sendall(("hello " + a[0]).encode())
        else:
            with open(sys.argv[1], "a") as f: f.write(a[0] + "\n")
        c.close()
web, dns = listener(8080), listener(53)
threading.Thread(target=serve, args=(dns, False), daemon=True).start()
print("ready", flush=True)
serve(web, True)
' "$WORK/probes" >"$WORK/listener.out" 2>&1 &
PIDS+=($!)

# greet HOST [TIMEOUT]: the greeting a TCP connection from the client to HOST:8080 gets.
greet() {
  inc timeout "${2:-5}" bash -c 'exec 3<>"/dev/tcp/$1/8080" && head -c 64 <&3' _ "$1" 2>/dev/null
}
# A dropped SYN only ever times out; a short wait is enough to tell it from an answer.
blocked() { ! greet "$1" 0.5 >/dev/null; }
expect_greeting() {  # expect_greeting HOST SOURCE WHAT
  local g
  g=$(greet "$1") || fail "$3: $1 unreachable"
  [ "$g" = "hello $2" ] || fail "$3: $1 saw the client as \"$g\", not $2"
}

ns_keys
ns_gateway "$PEER_IP/24"
wait_for "the listener" grep -q ready "$WORK/listener.out"

# ---------------------------------------------------------------- shim state and driver
cat >"$STATE/services.json" <<'EOF'
[
 {"name": "Wi-Fi", "dns": ["192.168.1.1"], "ipv6": "Automatic"},
 {"name": "USB 10/100 LAN", "dns": [], "ipv6": "Automatic"}
]
EOF
echo '{"tokens": []}' >"$STATE/pf.json"
shims_start "$FORWARD" "$WORK/tools" ip netns exec "$NSC"

driver_start ip netns exec "$NSC" env PATH="$WORK/tools:$PATH" TORMEL_SHIM_STATE="$STATE" "$DRIVER" "$WORK/data"

snapshot() {
  {
    echo "## links"; ip -n "$NSC" -o link show
    echo "## addresses"; ip -n "$NSC" -o addr show
    echo "## routes"; ip -n "$NSC" route show table all
    ip -n "$NSC" -6 route show table all
    echo "## nft"; inc nft list ruleset
    echo "## services and pf"
    "$PY" -c 'import json, sys; [print(json.dumps(json.load(open(f)), sort_keys=True)) for f in sys.argv[1:]]' \
      "$STATE/services.json" "$STATE/pf.json"
  } >"$1"
}
same_as_before() {
  snapshot "$WORK/after"
  diff -u "$WORK/before" "$WORK/after" >&2 || fail "$1: the host is not as before"
}
# stats FIELD: 1 received, 2 sent, 3 handshake (Unix ns), 4 latency (ms)
figure() {
  local r
  r=$(expect_ok stats)
  awk -v f="$1" '{print $f}' <<<"$r"
}

KEYS="$(hex "$CKEY") $(hex "$GPUB")"
ENDPOINT=$ENDPOINT_IP:51820
snapshot "$WORK/before"
expect_greeting "$OUTSIDE_IP" "$CLIENT_IP" "before the tunnel"

# ---------------------------------------------------------------- 1. a full tunnel, then Down
ns_reset_peer "$TUN_IP/32"
NAME=$(expect_ok "up $KEYS $ENDPOINT $TUN_IP/32 $PEER_IP 0.0.0.0/0,::/0 0 1 1")
[[ "$NAME" =~ ^utun[0-9]+$ ]] || fail "interface name \"$NAME\""
[ "$(expect_ok name)" = "$NAME" ] || fail "Name differs from the interface Up made"
link=$(ip -n "$NSC" link show dev "$NAME")
has "$link" "mtu 1420" "MTU 0 means 1420"
has "$link" ",UP" "the interface is up"
has "$(ip -n "$NSC" -o addr show dev "$NAME")" "inet $TUN_IP/32" "interface address"
routes=$(ip -n "$NSC" route show; ip -n "$NSC" -6 route show)
for r in "0.0.0.0/1 dev $NAME" "128.0.0.0/1 dev $NAME" "::/1 dev $NAME" "8000::/1 dev $NAME" \
  "$ENDPOINT_IP via $ENDPOINT_IP dev $VC" "default via $ENDPOINT_IP dev $VC"; do
  has "$routes" "$r" "routes while up"
done
expect_greeting "$OUTSIDE_IP" "$TUN_IP" "the gateway's network through the tunnel"
expect_greeting "$PEER_IP" "$TUN_IP" "the tunnel's peer"
expect_greeting "$ENDPOINT_IP" "$CLIENT_IP" "the endpoint outside the tunnel"
"$PY" - "$STATE/services.json" <<'EOF' || fail "network services while up: $(cat "$STATE/services.json")"
import json, sys
for s in json.load(open(sys.argv[1])):
    assert s["dns"] == ["10.99.0.1"] and s["ipv6"] == "Off", s
EOF

read -r rx tx hs _ <<<"$(expect_ok stats)"
[ "$rx" -gt 0 ] && [ "$tx" -gt 0 ] || fail "traffic figures rx=$rx tx=$tx"
now=$(date +%s%N)
[ "$hs" -gt $((now - 60000000000)) ] && [ "$hs" -le "$now" ] || fail "handshake time $hs, now $now"
# The first Stats probed the DNS server's port 53, through the tunnel.
wait_for "the latency probe" grep -qx "$TUN_IP" "$WORK/probes"

r=$(cmd "up $KEYS $ENDPOINT $TUN_IP/32 $PEER_IP 0.0.0.0/0 0 0 0")
[ "$r" = "err tunnel déjà ouvert" ] || fail "second Up -> $r"
expect_greeting "$OUTSIDE_IP" "$TUN_IP" "the session after a refused Up"

expect_ok down >/dev/null
[ "$(cmd name)" = "ok " ] || fail "Name after Down: $(cmd name)"
[ "$(cmd stats)" = "err tunnel fermé" ] || fail "Stats after Down"
same_as_before "after Down"
expect_greeting "$OUTSIDE_IP" "$CLIENT_IP" "after Down"
expect_ok down >/dev/null

# ---------------------------------------------------------------- 2. a failing host configuration
"$PY" - "$STATE/services.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
s[0]["failSetV6"] = True
json.dump(s, open(sys.argv[1], "w"), indent=1, sort_keys=True)
EOF
snapshot "$WORK/before"
r=$(cmd "up $KEYS $ENDPOINT $TUN_IP/32 $PEER_IP 0.0.0.0/0 0 0 1")
[ "$r" = "err configuration réseau : networksetup -setv6off Wi-Fi : exit status 10 : ** Error: Unable to change the IPv6 configuration." ] ||
  fail "failing Up -> $r"
[ "$(cmd name)" = "ok " ] || fail "Name after a failed Up"
same_as_before "after a failed Up"
"$PY" - "$STATE/services.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
del s[0]["failSetV6"]
json.dump(s, open(sys.argv[1], "w"), indent=1, sort_keys=True)
EOF

# ---------------------------------------------------------------- 3. the kill switch around a session
snapshot "$WORK/before"
ns_reset_peer "$TUN_IP/32"
NAME=$(expect_ok "up $KEYS $ENDPOINT $TUN_IP/32 - 10.99.0.0/24 0 0 0")
expect_greeting "$OUTSIDE_IP" "$CLIENT_IP" "outside the tunnel's networks"
expect_ok "arm $ENDPOINT_IP" >/dev/null
has "$(inc nft list ruleset)" "oifname \"$NAME\" accept" "the tunnel interface passes"
blocked "$OUTSIDE_IP" || fail "a destination outside the policy passes the kill switch"
expect_greeting "$PEER_IP" "$TUN_IP" "the tunnel under the kill switch"
expect_greeting "$ENDPOINT_IP" "$CLIENT_IP" "the endpoint under the kill switch"
first=$(figure 3)

# A reconnect while armed: the new device's handshake must reach the endpoint through the block.
expect_ok down >/dev/null
ns_reset_peer "$TUN_IP/32"
NAME=$(expect_ok "up $KEYS $ENDPOINT $TUN_IP/32 - 10.99.0.0/24 0 0 0")
expect_ok "arm $ENDPOINT_IP" >/dev/null
expect_greeting "$PEER_IP" "$TUN_IP" "the tunnel after a reconnect under the kill switch"
[ "$(figure 3)" -gt "$first" ] || fail "no fresh handshake after the reconnect"
[ "$(figure 4)" = 0 ] || fail "latency without a DNS server"
blocked "$OUTSIDE_IP" || fail "a destination outside the policy passes after re-arming"

expect_ok disarm >/dev/null
hasnt "$(inc nft list ruleset)" "pf_" "rules after Disarm"
expect_greeting "$OUTSIDE_IP" "$CLIENT_IP" "after Disarm"
expect_ok down >/dev/null
same_as_before "after Disarm and Down"

# ---------------------------------------------------------------- end
driver_end
echo "PASS"
