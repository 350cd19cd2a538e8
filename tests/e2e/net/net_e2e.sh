#!/usr/bin/env bash
# End to end: the tunnel's host configuration and the pf kill switch, run by the real package code
# (net_e2e_driver) against stand-ins for ifconfig, route, networksetup and pfctl that act on a Linux
# network namespace. Two namespaces: the client, whose wireguard-go interface stands in for the utun,
# and a gateway running the WireGuard peer and a TCP listener, joined by a veth pair.
# Usage: net_e2e.sh DRIVER FORWARD (the stand-ins' shim_forward). Exit 77 (skipped) without root, namespaces, nftables or wireguard-go.
set -euo pipefail

DRIVER=$(realpath "$1")
FORWARD=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$HERE/../support/ns.sh"

need_root
need_tools ip nft wireguard-go wg "$PY"

ns_init n
WGC=nk$ID
WG_IFS+=("$WGC")
ENDPOINT_IP=10.231.0.1 OUTSIDE_IP=10.232.0.1 PEER_IP=10.99.0.1
STATE=$WORK/state
mkdir -p "$STATE"
diagnose() { echo "--- tool calls:"; cat "$STATE/calls.log" 2>/dev/null; }
inc nft list tables >/dev/null 2>&1 || skip "nftables unusable"

# ---------------------------------------------------------------- network
ns_link 10.231.0.2/24 "$ENDPOINT_IP/24"
ip -n "$NSC" route add default via "$ENDPOINT_IP"
ip -n "$NSG" addr add "$OUTSIDE_IP/32" dev lo

# A TCP listener on the address its argument names, port 8080: says "ready", then answers "hello" and closes.
GREETER='
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8080)); s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept(); c.sendall(b"hello"); c.close()
'
# On every gateway address, and on the client's own loopback, standing in for the core's local API.
ip netns exec "$NSG" "$PY" -c "$GREETER" 0.0.0.0 >"$WORK/listener.out" 2>&1 &
PIDS+=($!)
ip netns exec "$NSC" "$PY" -c "$GREETER" 127.0.0.1 >"$WORK/loopback.out" 2>&1 &
PIDS+=($!)

# reach HOST [TIMEOUT]: whether a TCP connection from the client to HOST:8080 gets the listener's greeting.
reach() {
  inc "$PY" -c '
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], 8080), timeout=float(sys.argv[2]))
    sys.exit(0 if s.recv(5) == b"hello" else 1)
except OSError:
    sys.exit(1)
' "$1" "${2:-5}"
}
# A dropped SYN only ever times out; a short wait is enough to tell it from an answer.
blocked() { ! reach "$1" 0.5; }

# The gateway's WireGuard peer.
ns_keys
ns_gateway "$PEER_IP/24" peer "$CPUB" allowed-ips 10.99.0.2/32
wait_for "the listener" grep -q ready "$WORK/listener.out"
wait_for "the loopback listener" grep -q ready "$WORK/loopback.out"

# The client's interface, standing in for the utun that the core's WireGuard device creates and
# brings up; taking it down removes the interface and every route into it, as closing the device does.
client_up() {
  ip netns exec "$NSC" wireguard-go -f "$WGC" >"$WORK/wgc.log" 2>&1 &
  CLIENT_PID=$!
  wait_for "the client interface" ip -n "$NSC" link show "$WGC"
  inc wg set "$WGC" private-key <(echo "$CKEY") peer "$GPUB" endpoint "$ENDPOINT_IP:51820" \
    allowed-ips 0.0.0.0/0,::/0
  ip -n "$NSC" link set "$WGC" up
}
client_down() {
  kill "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null || true
  CLIENT_PID=
  ! ip -n "$NSC" link show "$WGC" >/dev/null 2>&1 || fail "the client interface outlived its device"
}

# ---------------------------------------------------------------- shim state and driver
cat >"$STATE/services.json" <<'EOF'
[
 {"name": "Wi-Fi", "dns": ["192.168.1.1", "9.9.9.9"], "ipv6": "Automatic"},
 {"name": "Bluetooth PAN", "enabled": false, "dns": [], "ipv6": "Automatic"},
 {"name": "USB 10/100 LAN", "dns": [], "ipv6": "Automatic"},
 {"name": "Broken Bridge", "dns": ["10.0.0.53"], "ipv6": "Automatic", "failGet": true}
]
EOF
echo '{"tokens": []}' >"$STATE/pf.json"
shims_start "$FORWARD" "$WORK/tools" ip netns exec "$NSC"

start_driver() {
  coproc DRV { exec ip netns exec "$NSC" env PATH="$WORK/tools:$PATH" TORMEL_SHIM_STATE="$STATE" "$DRIVER" "$WORK/data" 2>>"$WORK/driver.err"; }
  DRIVER_PID=$DRV_PID
}
stop_driver() {
  local fd=${DRV[1]}
  exec {fd}>&-
  wait "$DRIVER_PID" || true
  DRIVER_PID=
}

snapshot() {
  {
    echo "## links"; ip -n "$NSC" -o link show
    echo "## addresses"; ip -n "$NSC" -o addr show
    echo "## routes"; ip -n "$NSC" route show table all
    ip -n "$NSC" -6 route show table all
    echo "## nft"; inc nft list ruleset
    echo "## services"; "$PY" -m json.tool --sort-keys "$STATE/services.json"
    echo "## pf"; "$PY" -m json.tool --sort-keys "$STATE/pf.json"
  } >"$1"
}
same_as_before() {
  snapshot "$WORK/after"
  diff -u "$WORK/before" "$WORK/after" >&2 || fail "$1: the host is not as before"
}

start_driver
snapshot "$WORK/before"
reach "$OUTSIDE_IP" || fail "the gateway is not reachable before any change"

# ---------------------------------------------------------------- 1. full configuration and restore
client_up
expect_ok "apply $WGC 10.99.0.2/32 $ENDPOINT_IP:51820 1380 1 1 $PEER_IP 0.0.0.0/0,::/0"
routes=$(ip -n "$NSC" route show; ip -n "$NSC" -6 route show)
has "$routes" "0.0.0.0/1 dev $WGC" "split default route"
has "$routes" "128.0.0.0/1 dev $WGC" "split default route"
has "$routes" "::/1 dev $WGC" "split IPv6 default route"
has "$routes" "8000::/1 dev $WGC" "split IPv6 default route"
has "$routes" "$ENDPOINT_IP via $ENDPOINT_IP dev $VC" "endpoint host route"
has "$routes" "default via $ENDPOINT_IP dev $VC" "the system default route stays"
has "$(ip -n "$NSC" -o addr show dev "$WGC")" "inet 10.99.0.2/32" "interface address"
has "$(ip -n "$NSC" link show dev "$WGC")" "mtu 1380" "interface MTU"
has "$(ip -n "$NSC" route get "$OUTSIDE_IP")" "dev $WGC" "the gateway's network goes into the tunnel"
has "$(ip -n "$NSC" route get "$ENDPOINT_IP")" "dev $VC" "the endpoint stays outside the tunnel"
reach "$PEER_IP" || fail "the tunnel's peer is not reachable through the tunnel"
reach "$OUTSIDE_IP" || fail "the gateway's network is not reachable through the tunnel"
rx=$(inc wg show "$WGC" transfer | awk '{print $2}')
[ "${rx:-0}" -gt 0 ] || fail "nothing came back through the tunnel"
services=$(cat "$STATE/services.json")
"$PY" - "$STATE/services.json" <<'EOF' || fail "network services after apply: $services"
import json, sys
s = {x["name"]: x for x in json.load(open(sys.argv[1]))}
assert s["Wi-Fi"]["dns"] == ["10.99.0.1"] and s["Wi-Fi"]["ipv6"] == "Off"
assert s["USB 10/100 LAN"]["dns"] == ["10.99.0.1"] and s["USB 10/100 LAN"]["ipv6"] == "Off"
# Disabled: not touched. Unreadable DNS: its servers kept, never "restored" to none.
assert s["Bluetooth PAN"]["dns"] == [] and s["Bluetooth PAN"]["ipv6"] == "Automatic"
assert s["Broken Bridge"]["dns"] == ["10.0.0.53"] and s["Broken Bridge"]["ipv6"] == "Off"
EOF
expect_ok restore
client_down
same_as_before "after restore"

# ---------------------------------------------------------------- 2. a failing step undoes the rest
"$PY" - "$STATE/services.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
s[2]["failSetV6"] = True
json.dump(s, open(sys.argv[1], "w"), indent=1, sort_keys=True)
EOF
snapshot "$WORK/before"
client_up
r=$(cmd "apply $WGC 10.99.0.2/32 $ENDPOINT_IP:51820 0 1 1 $PEER_IP 0.0.0.0/0")
[ "$r" = "err networksetup -setv6off USB 10/100 LAN : exit status 10 : ** Error: Unable to change the IPv6 configuration." ] ||
  fail "failing apply -> $r"
hasnt "$(ip -n "$NSC" route show)" "$ENDPOINT_IP via" "endpoint host route after a failed apply"
client_down
same_as_before "after a failed apply"

# ---------------------------------------------------------------- 3. kill switch around a tunnel
snapshot "$WORK/before"
client_up
expect_ok "apply $WGC 10.99.0.2/32 $ENDPOINT_IP:51820 0 0 0 - 10.99.0.0/24"
has "$(ip -n "$NSC" route get "$OUTSIDE_IP")" "dev $VC" "outside the tunnel's networks"
reach "$OUTSIDE_IP" || fail "outside destination before arming"

expect_ok "arm $WGC $ENDPOINT_IP"
has "$(inc nft list ruleset)" "drop" "kill switch rules"
reach "$PEER_IP" || fail "the tunnel is blocked by the kill switch"
reach "$ENDPOINT_IP" || fail "the endpoint is blocked by the kill switch"
blocked "$OUTSIDE_IP" || fail "a destination outside the policy passes the kill switch"
reach 127.0.0.1 || fail "loopback is blocked by the kill switch"

# Armed again with a bypass for our own user on the physical interface: replaced, not stacked.
expect_ok "arm $WGC $ENDPOINT_IP $VC $(id -u)"
reach "$OUTSIDE_IP" || fail "the bypass does not let its user through"
expect_ok "arm $WGC $ENDPOINT_IP"
blocked "$OUTSIDE_IP" || fail "the old bypass outlived a new policy"
[ "$("$PY" -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["tokens"]))' "$STATE/pf.json")" = 1 ] ||
  fail "pf references: $(cat "$STATE/pf.json")"

# A hostile interface name changes nothing.
r=$(cmd "arm en0#all $ENDPOINT_IP")
[[ "$r" == "err nom d'interface invalide"* ]] || fail "hostile name -> $r"
blocked "$OUTSIDE_IP" || fail "a refused arming lifted the block"

expect_ok disarm
hasnt "$(inc nft list ruleset)" "pf_" "rules after disarm"
reach "$OUTSIDE_IP" || fail "still blocked after disarm"
expect_ok restore
client_down
same_as_before "after disarm and restore"

# ---------------------------------------------------------------- 4. a core that ended while armed
expect_ok "arm - $ENDPOINT_IP"
kill -9 "$DRIVER_PID"
wait "$DRIVER_PID" 2>/dev/null || true
DRIVER_PID=
blocked "$OUTSIDE_IP" || fail "the stale anchor was expected to block"
start_driver
expect_ok disarm  # a fresh core is disarmed: this runs nothing
blocked "$OUTSIDE_IP" || fail "the stale anchor was expected to block"
tokens() { "$PY" -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["tokens"]))' "$STATE/pf.json"; }
[ "$(tokens)" = 1 ] || fail "the crashed core's pf reference: $(cat "$STATE/pf.json")"
expect_ok flush
reach "$OUTSIDE_IP" || fail "still blocked after flushing the stale anchor"
hasnt "$(inc nft list ruleset)" "pf_" "rules after the flush"
[ "$(tokens)" = 0 ] || fail "the crashed core's pf reference was not given back: $(cat "$STATE/pf.json")"
[ ! -e "$WORK/data/pf-token" ] || fail "the pf token outlived the flush"
stop_driver

# ---------------------------------------------------------------- 5. a core that ended while connected
"$PY" - "$STATE/services.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
s[2].pop("failSetV6", None)
json.dump(s, open(sys.argv[1], "w"), indent=1, sort_keys=True)
EOF
snapshot "$WORK/before"
start_driver
client_up
expect_ok "apply $WGC 10.99.0.2/32 $ENDPOINT_IP:51820 0 1 1 $PEER_IP 0.0.0.0/0"
kill -9 "$DRIVER_PID"
wait "$DRIVER_PID" 2>/dev/null || true
DRIVER_PID=
client_down
has "$(cat "$STATE/services.json")" '"Off"' "IPv6 after the crash"
[ -s "$WORK/data/network-backup.json" ] || fail "no backup of the host settings"
: >"$WORK/driver.err"
start_driver
expect_ok stale
same_as_before "after the start that followed a crash"
[ ! -e "$WORK/data/network-backup.json" ] || fail "the backup outlived its restore"
[ "$(grep -c "fermeture brutale" "$WORK/driver.err")" = 1 ] || fail "log: $(cat "$WORK/driver.err")"
expect_ok stale  # nothing left: nothing runs, nothing is logged
[ "$(wc -l <"$WORK/driver.err")" = 1 ] || fail "log: $(cat "$WORK/driver.err")"
stop_driver

echo "PASS"
