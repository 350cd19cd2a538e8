#!/usr/bin/env bash
# Our WireGuard device against wireguard-go, measured in the same run:
#   ours:  wgclient (our device) in the client namespace <-> wireguard-go in the gateway namespace
#   wggo:  wireguard-go in the client namespace          <-> wireguard-go in the gateway namespace
#   self:  our device on both sides (no wireguard-go in the path)
# Both clients get the same configuration (no persistent keepalive). In alternating rounds (the machine's
# other load varies): iperf3 upload and download through each tunnel with pings through the tunnel meanwhile
# (loss and median round trip), the datagrams the gateway dropped, the client's CPU per gigabit and its
# memory (idle after the handshake, at the end, and the peak). Then ten cold starts of each client, timing
# the first TCP connection (handshake included). Prints every round, the medians, and the goals as ratios.
#   sudo bash bench/wireguard_throughput.sh build/default/tests/e2e/wireguard/wgclient [SECONDS] [ROUNDS] [COLD]
set -euo pipefail

WGCLIENT=${1:?usage: wireguard_throughput.sh PATH_TO_WGCLIENT [SECONDS] [ROUNDS] [COLD_STARTS]}
DURATION=${2:-10}
ROUNDS=${3:-3}
COLD=${4:-10}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for tool in wireguard-go wg ip iperf3 python3 ping; do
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
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }  # status_kib PID VmRSS|VmHWM
calc() { python3 -c "print($1)"; }
# Datagrams the gateway's UDP sockets received and dropped for want of buffer room.
gw_udp() { ip netns exec "$GW" awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $2, $6}' /proc/net/snmp; }

ip netns add "$GW"
ip netns add "$CL"
ip link add "$VA" netns "$GW" type veth peer name "$VB" netns "$CL"
ip -n "$GW" addr add 10.213.0.1/24 dev "$VA"
ip -n "$CL" addr add 10.213.0.2/24 dev "$VB"
for ns in "$GW" "$CL"; do ip -n "$ns" link set lo up; done
ip -n "$GW" link set "$VA" up
ip -n "$CL" link set "$VB" up
# Fixed neighbours: no address resolution inside a timed first connection.
ip -n "$CL" neigh replace 10.213.0.1 lladdr "$(ip -n "$GW" -br link show "$VA" | awk '{print $3}')" dev "$VB" nud permanent
ip -n "$GW" neigh replace 10.213.0.2 lladdr "$(ip -n "$CL" -br link show "$VB" | awk '{print $3}')" dev "$VA" nud permanent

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
GWSELF_PID=$!
pids+=($GWSELF_PID)
wait_for 10 grep -q '^name=' "$tmp/gw.out"
ip -n "$GW" addr add 10.215.0.1/24 dev "$(sed -n 's/^name=//p' "$tmp/gw.out")"

# Starts the client side with the same configuration for both; sets CLIENT_PID and CLIF. SERVER is the
# tunnel address of the gateway in use, PORT its UDP port.
start_ours() {
  printf 'private_key=%s\nreplace_peers=true\npublic_key=%s\nendpoint=10.213.0.1:%s\nreplace_allowed_ips=true\nallowed_ip=%s.0/24\n' \
    "$(hex "$(cat "$tmp/cl.key")")" "$(hex "$GWPUB")" "$PORT" "${SERVER%.1}" >"$tmp/client.conf"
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
    peer "$GWPUB" endpoint "10.213.0.1:$PORT" allowed-ips "${SERVER%.1}.0/24"
  ip -n "$CL" link set "$CLIF_GO" mtu 1420 up
  CLIF=$CLIF_GO
}
# client NAME SERVER PORT: brings that client up with its tunnel address, against a gateway that has
# forgotten every earlier session.
client() {
  SERVER=$2
  PORT=$3
  if [ "$PORT" = 51820 ]; then reset_gateway_peer; else restart_self_gateway; fi
  case $1 in wggo) start_wggo ;; *) start_ours ;; esac
  pids+=("$CLIENT_PID")
  ip -n "$CL" addr add "${SERVER%.1}.2/24" dev "$CLIF"
}
stop_client() {
  kill "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null || true
  rm -f "/var/run/wireguard/$CLIF_GO.sock"
}
restart_self_gateway() {  # our gateway keeps no session from the last client
  printf 'public_key=%s\nremove=true\npublic_key=%s\nallowed_ip=10.215.0.2/32\n' "$(hex "$CLPUB")" "$(hex "$CLPUB")" |
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall(b"set=1\n" + sys.stdin.buffer.read() + b"\n")
d = b""
while not d.endswith(b"\n\n"):
    c = s.recv(4096)
    if not c: break
    d += c
assert d.startswith(b"errno=0"), d' "$tmp/gw.sock"
}

connect_ms() {  # the time of one TCP connection to SERVER:7000 from the client namespace
  ip netns exec "$CL" python3 -c '
import socket, sys, time
t = time.perf_counter(); s = socket.create_connection((sys.argv[1], 7000), timeout=5)
print("%.3f" % ((time.perf_counter() - t) * 1000))' "$SERVER"
}

gbits() {  # gbits JSON_FILE
  python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' "$1"
}
# ping_stats FILE: "loss% medianRTT" of a ping log (the median over the answers that came back).
ping_stats() {
  python3 - "$1" <<'PY'
import re, statistics, sys
text = open(sys.argv[1]).read()
m = re.search(r"(\d+) packets transmitted, (\d+) received", text)
sent, got = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
rtts = [float(x) for x in re.findall(r"time=([\d.]+) ms", text)]
print("%.1f %.2f" % (100.0 * (sent - got) / sent if sent else 100.0, statistics.median(rtts) if rtts else 0.0))
PY
}

# measure NAME SERVER PORT: one round of one client; prints one result line per direction.
measure() {
  local name=$1 hz
  hz=$(getconf CLK_TCK)
  client "$name" "$2" "$3"
  connect_ms >/dev/null  # the handshake, outside the figures below
  status_kib "$CLIENT_PID" VmRSS >>"$tmp/$name.idle"
  for dir in up down; do
    local flag="" t0 t1 g cpu loss rtt u0 d0 u1 d1 drops
    [ "$dir" = down ] && flag="-R"
    read -r u0 d0 < <(gw_udp)
    t0=$(cpu_ticks "$CLIENT_PID")
    # Pings through the tunnel from the second second on, while the bulk transfer runs.
    (sleep 1; exec ip netns exec "$CL" ping -n -i 0.05 -W 1 -w "$((DURATION - 2))" "$SERVER") >"$tmp/ping" 2>&1 &
    local ping_pid=$!
    ip netns exec "$CL" iperf3 -c "$SERVER" -t "$DURATION" $flag -J >"$tmp/$name-$dir.json"
    wait "$ping_pid" || true
    t1=$(cpu_ticks "$CLIENT_PID")
    read -r u1 d1 < <(gw_udp)
    g=$(gbits "$tmp/$name-$dir.json")
    cpu=$(calc "'%.2f' % (($t1 - $t0) / $hz / ($g * $DURATION))")
    read -r loss rtt < <(ping_stats "$tmp/ping")
    drops=$(calc "'%.1f' % (100.0 * ($d1 - $d0) / max(1, $u1 - $u0 + $d1 - $d0))")
    for f in gbit:$g cpu:$cpu loss:$loss rtt:$rtt drops:$drops; do echo "${f#*:}" >>"$tmp/$name-$dir.${f%%:*}"; done
    printf '  %-5s %-5s %7s Gbit/s  CPU %5s s/Gbit  ping loss %5s%%  rtt %7s ms  gateway drops %5s%%\n' \
      "$name" "$dir" "$g" "$cpu" "$loss" "$rtt" "$drops"
  done
  status_kib "$CLIENT_PID" VmRSS >>"$tmp/$name.rss"
  status_kib "$CLIENT_PID" VmHWM >>"$tmp/$name.hwm"
  stop_client
}

# cold NAME SERVER PORT: one cold start, the first connection timed.
cold() {
  client "$1" "$2" "$3"
  connect_ms >>"$tmp/$1.first"
  stop_client
}

median() { sort -g "$1" | awk '{v[NR]=$1} END{print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
mb() { calc "'%.1f' % ($(median "$1") * 1024 / 1e6)"; }

echo "iperf3 ${DURATION}s per direction, MTU 1420, $(nproc) cores, $ROUNDS rounds, $COLD cold starts"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  measure wggo 10.214.0.1 51820
  measure ours 10.214.0.1 51820
  measure self 10.215.0.1 51821
done
echo "first connection after a cold start, $COLD each"
for i in $(seq 1 "$COLD"); do
  cold wggo 10.214.0.1 51820
  cold ours 10.214.0.1 51820
done
echo "  wggo $(tr '\n' ' ' <"$tmp/wggo.first")ms"
echo "  ours $(tr '\n' ' ' <"$tmp/ours.first")ms"

echo "medians"
for name in wggo ours self; do
  for dir in up down; do
    printf '%-5s %-5s %7s Gbit/s  CPU %5s s/Gbit  ping loss %5s%%  rtt %7s ms  gateway drops %5s%%\n' "$name" "$dir" \
      "$(median "$tmp/$name-$dir.gbit")" "$(median "$tmp/$name-$dir.cpu")" "$(median "$tmp/$name-$dir.loss")" \
      "$(median "$tmp/$name-$dir.rtt")" "$(median "$tmp/$name-$dir.drops")"
  done
  printf '%-5s client memory: idle %s MB, at the end %s MB, peak %s MB\n' "$name" \
    "$(mb "$tmp/$name.idle")" "$(mb "$tmp/$name.rss")" "$(mb "$tmp/$name.hwm")"
done
printf 'first connection with handshake: wggo %s ms, ours %s ms\n' "$(median "$tmp/wggo.first")" "$(median "$tmp/ours.first")"

# goal LABEL VALUE OP TARGET
goal() {
  local met; met=$(calc "'met' if $2 $3 $4 else 'NOT met'")
  printf '  %-58s %7s  (goal %s %s: %s)\n' "$1" "$2" "$3" "$4" "$met"
}
ratio() { calc "'%.2f' % ($(median "$1") / max(1e-9, $(median "$2")))"; }
echo "goals"
goal "ours at both ends / wireguard-go at both ends, up" "$(ratio "$tmp/self-up.gbit" "$tmp/wggo-up.gbit")" '>=' 6
goal "ours at both ends / wireguard-go at both ends, down" "$(ratio "$tmp/self-down.gbit" "$tmp/wggo-down.gbit")" '>=' 6
goal "ours / wireguard-go against a wireguard-go gateway, up" "$(ratio "$tmp/ours-up.gbit" "$tmp/wggo-up.gbit")" '>=' 1.5
goal "ours / wireguard-go against a wireguard-go gateway, down" "$(ratio "$tmp/ours-down.gbit" "$tmp/wggo-down.gbit")" '>=' 2
goal "ping loss during the upload, ours - wireguard-go (points)" \
  "$(calc "'%.1f' % ($(median "$tmp/ours-up.loss") - $(median "$tmp/wggo-up.loss"))")" '<=' 0
goal "first connection, ours / wireguard-go" "$(ratio "$tmp/ours.first" "$tmp/wggo.first")" '<=' 1
goal "our client's memory when idle, MB" "$(mb "$tmp/ours.idle")" '<' 10
goal "our client's peak memory, MB" "$(mb "$tmp/ours.hwm")" '<' 30
