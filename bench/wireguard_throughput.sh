#!/usr/bin/env bash
# Throughput of our WireGuard device against wireguard-go, measured in the same run:
#   ours:  wgclient (our device) in the client namespace <-> wireguard-go in the gateway namespace
#   wggo:  wireguard-go in the client namespace          <-> wireguard-go in the gateway namespace
#   self:  our device on both sides (the device's own ceiling; no wireguard-go in the path)
# iperf3 upload and download through each tunnel, in alternating rounds (the machine's other load
# varies); prints every round, then medians: Gbit/s, our ratio to wireguard-go, CPU seconds per gigabit of
# the client side, the first connection's time (with the handshake) and the client's memory.
#   sudo bash bench/wireguard_throughput.sh build/default/tests/e2e/wireguard/wgclient [SECONDS] [ROUNDS]
set -euo pipefail

WGCLIENT=${1:?usage: wireguard_throughput.sh PATH_TO_WGCLIENT [SECONDS]}
DURATION=${2:-10}
ROUNDS=${3:-3}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for tool in wireguard-go wg ip iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
done

tag=$(printf '%x' $(( ($$ * 7919 + RANDOM) % 65536 )))
GW=tbw-gw-$tag
CL=tbw-cl-$tag
GWIF=tbwg$tag
CLIF_GO=tbwc$tag
VA=tbwa$tag
VB=tbwb$tag
tmp=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$GW" 2>/dev/null || true
  ip netns del "$CL" 2>/dev/null || true
  rm -f "/var/run/wireguard/$GWIF.sock" "/var/run/wireguard/$CLIF_GO.sock"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$end" ] || return 1; sleep 0.05; done
}
hex() { echo "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }

ip netns add "$GW"
ip netns add "$CL"
ip link add "$VA" netns "$GW" type veth peer name "$VB" netns "$CL"
ip -n "$GW" addr add 10.213.0.1/24 dev "$VA"
ip -n "$CL" addr add 10.213.0.2/24 dev "$VB"
for ns in "$GW" "$CL"; do ip -n "$ns" link set lo up; done
ip -n "$GW" link set "$VA" up
ip -n "$CL" link set "$VB" up

umask 077
wg genkey >"$tmp/gw.key"
wg genkey >"$tmp/cl.key"
GWPUB=$(wg pubkey <"$tmp/gw.key")
CLPUB=$(wg pubkey <"$tmp/cl.key")

ip netns exec "$GW" wireguard-go -f "$GWIF" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 test -S "/var/run/wireguard/$GWIF.sock"
ip netns exec "$GW" wg set "$GWIF" private-key "$tmp/gw.key" listen-port 51820
ip -n "$GW" addr add 10.214.0.1/24 dev "$GWIF"
ip -n "$GW" link set "$GWIF" mtu 1420 up
ip netns exec "$GW" iperf3 -s >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$GW" python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7000)); s.listen(16)
while True:
    c, _ = s.accept(); c.close()
' >/dev/null 2>&1 &
pids+=($!)

reset_gateway_peer() {
  ip netns exec "$GW" wg set "$GWIF" peer "$CLPUB" remove
  ip netns exec "$GW" wg set "$GWIF" peer "$CLPUB" allowed-ips 10.214.0.2/32
}

# Our device as the gateway of the "self" run: port 51821, tunnel 10.215.0.0/24.
printf 'private_key=%s\nlisten_port=51821\npublic_key=%s\nallowed_ip=10.215.0.2/32\n' \
  "$(hex "$(cat "$tmp/gw.key")")" "$(hex "$CLPUB")" >"$tmp/gw.conf"
ip netns exec "$GW" "$WGCLIENT" --config "$tmp/gw.conf" --uapi "$tmp/gw.sock" >"$tmp/gw.out" 2>&1 &
pids+=($!)
wait_for 10 grep -q '^name=' "$tmp/gw.out"
ip -n "$GW" addr add 10.215.0.1/24 dev "$(sed -n 's/^name=//p' "$tmp/gw.out")"

# Starts the client side; sets CLIENT_PID and CLIF. SERVER is the tunnel address of the gateway in use.
start_ours() {
  printf 'private_key=%s\nreplace_peers=true\npublic_key=%s\nendpoint=10.213.0.1:%s\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=%s/24\n' \
    "$(hex "$(cat "$tmp/cl.key")")" "$(hex "$GWPUB")" "$PORT" "$SERVER" >"$tmp/client.conf"
  : >"$tmp/client.out"
  ip netns exec "$CL" "$WGCLIENT" --config "$tmp/client.conf" --uapi "$tmp/client.sock" >"$tmp/client.out" 2>&1 &
  CLIENT_PID=$!
  wait_for 10 grep -q '^name=' "$tmp/client.out"
  CLIF=$(sed -n 's/^name=//p' "$tmp/client.out")
}
start_wggo() {
  ip netns exec "$CL" wireguard-go -f "$CLIF_GO" >/dev/null 2>&1 &
  CLIENT_PID=$!
  wait_for 10 test -S "/var/run/wireguard/$CLIF_GO.sock"
  ip netns exec "$CL" wg set "$CLIF_GO" private-key "$tmp/cl.key" \
    peer "$GWPUB" endpoint 10.213.0.1:51820 allowed-ips 10.214.0.0/24
  ip -n "$CL" link set "$CLIF_GO" mtu 1420 up
  CLIF=$CLIF_GO
}

gbits() {  # gbits JSON_FILE
  python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' "$1"
}

# measure NAME START_FUNCTION SERVER PORT: prints one result line per direction.
measure() {
  local name=$1
  SERVER=$3
  PORT=$4
  reset_gateway_peer
  "$2"
  pids+=("$CLIENT_PID")
  ip -n "$CL" addr add "${SERVER%.1}.2/24" dev "$CLIF"
  # First connection through the fresh tunnel: includes the handshake.
  local first
  first=$(ip netns exec "$CL" python3 -c '
import socket, time
t = time.perf_counter(); s = socket.create_connection(("'"$SERVER"'", 7000), timeout=5)
print("%.2f" % ((time.perf_counter() - t) * 1000))')
  local hz; hz=$(getconf CLK_TCK)
  for dir in up down; do
    local flag=""; [ "$dir" = down ] && flag="-R"
    local t0; t0=$(cpu_ticks "$CLIENT_PID")
    ip netns exec "$CL" iperf3 -c "$SERVER" -t "$DURATION" $flag -J >"$tmp/$name-$dir.json"
    local t1; t1=$(cpu_ticks "$CLIENT_PID")
    local g; g=$(gbits "$tmp/$name-$dir.json")
    local cpu; cpu=$(python3 -c "print('%.2f' % (($t1 - $t0) / $hz / ($g * $DURATION)))")
    echo "$g" >>"$tmp/$name-$dir.gbit"
    echo "$cpu" >>"$tmp/$name-$dir.cpu"
    printf '  %-5s %-5s %7s Gbit/s   client CPU %5s s per Gbit\n' "$name" "$dir" "$g" "$cpu"
  done
  echo "$first" >>"$tmp/$name.first"
  rss_kib "$CLIENT_PID" >>"$tmp/$name.rss"
  kill "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null || true
}

median() { sort -g "$1" | awk '{v[NR]=$1} END{print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "iperf3 ${DURATION}s per direction, MTU 1420, $(nproc) cores, $ROUNDS rounds"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  measure wggo start_wggo 10.214.0.1 51820
  measure ours start_ours 10.214.0.1 51820
  measure self start_ours 10.215.0.1 51821
done
echo "medians"
for name in wggo ours self; do
  for dir in up down; do
    printf '%-5s %-5s %7s Gbit/s   client CPU %5s s per Gbit\n' "$name" "$dir" \
      "$(median "$tmp/$name-$dir.gbit")" "$(median "$tmp/$name-$dir.cpu")"
  done
  printf '%-5s first connection with handshake %s ms, client memory %s KiB\n' "$name" \
    "$(median "$tmp/$name.first")" "$(median "$tmp/$name.rss")"
done
for dir in up down; do
  o=$(median "$tmp/ours-$dir.gbit")
  w=$(median "$tmp/wggo-$dir.gbit")
  printf 'ratio %-5s ours / wireguard-go = %s\n' "$dir" "$(python3 -c "print('%.2f' % ($o / $w))")"
done
