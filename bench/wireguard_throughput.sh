#!/usr/bin/env bash
# Our WireGuard device against wireguard-go, measured in the same run:
#   ours:  wgclient (our device) in the client namespace <-> wireguard-go in the gateway namespace
#   wggo:  wireguard-go in the client namespace          <-> wireguard-go in the gateway namespace
#   self:  our device on both sides (no wireguard-go in the path)
# Both clients get the same configuration (no persistent keepalive), and every UDP socket in the path the
# same buffers: wireguard-go keeps the system's default, so its sockets are raised to what our device sets
# (printed each round). In alternating rounds (the machine's other load varies, so each round prints its load
# average): iperf3 upload and download through each tunnel with pings through the tunnel meanwhile (loss and
# median round trip), the datagrams and tunnel packets the gateway dropped, the client's CPU per gigabit and
# its memory (idle after the handshake, at the end, and the peak). Then cold starts of each client, timing the
# first TCP connection (handshake included). Prints every round with its ratios, the medians, and each goal as
# the median of the per-round ratios.
#   sudo bash bench/wireguard_throughput.sh build/default/tests/e2e/wireguard/wgclient [SECONDS] [ROUNDS] [COLD]
set -euo pipefail

WGCLIENT=${1:?usage: wireguard_throughput.sh PATH_TO_WGCLIENT [SECONDS] [ROUNDS] [COLD_STARTS]}
DURATION=${2:-10}
ROUNDS=${3:-3}
COLD=${4:-10}
. "$(dirname "$0")/../tests/e2e/support/ns.sh"
need_root
need_tools wireguard-go wg ip iperf3 python3 ping

ns_init b
CLIF_GO=bk$ID
WG_IFS+=("$CLIF_GO")
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }  # status_kib PID VmRSS|VmHWM
calc() { python3 -c "print($1)"; }
# Datagrams the gateway's UDP sockets received and dropped for want of buffer room.
gw_udp() { ip netns exec "$NSG" awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $2, $6}' /proc/net/snmp; }
# Packets the gateway's system handed to its tunnel interface IF and those the interface dropped because the
# WireGuard program did not read them in time (where pings are lost during a download).
gw_tun() {
  ip -n "$NSG" -s -j link show dev "$1" |
    python3 -c 'import json, sys; t = json.load(sys.stdin)[0]["stats64"]["tx"]; print(t["packets"], t["dropped"])'
}

ns_link 10.213.0.2/24 10.213.0.1/24
# Fixed neighbours: no address resolution inside a timed first connection.
ip -n "$NSC" neigh replace 10.213.0.1 lladdr "$(ip -n "$NSG" -br link show "$VG" | awk '{print $3}')" dev "$VC" nud permanent
ip -n "$NSG" neigh replace 10.213.0.2 lladdr "$(ip -n "$NSC" -br link show "$VC" | awk '{print $3}')" dev "$VG" nud permanent

ns_keys
ns_gateway 10.214.0.1/24
GWGO_PID=${PIDS[-1]}
ip netns exec "$NSG" iperf3 -s >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$NSG" python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7000)); s.listen(16)
while True:
    c, _ = s.accept(); c.close()
' >/dev/null 2>&1 &
PIDS+=($!)
wait_for "the listener on port 7000" sh -c "ip netns exec $NSG ss -Hltn 'sport = :7000' | grep -q ."

# Our device as the gateway of the "self" run: port 51821, tunnel 10.215.0.0/24.
printf 'private_key=%s\nlisten_port=51821\npublic_key=%s\nallowed_ip=10.215.0.2/32\n' \
  "$(hex "$GKEY")" "$(hex "$CPUB")" >"$WORK/gw.conf"
ip netns exec "$NSG" "$WGCLIENT" --config "$WORK/gw.conf" --uapi "$WORK/gw.sock" >"$WORK/gw.out" 2>&1 &
GWSELF_PID=$!
PIDS+=("$GWSELF_PID")
wait_for "our gateway" grep -q '^name=' "$WORK/gw.out"
ip -n "$NSG" addr add 10.215.0.1/24 dev "$(sed -n 's/^name=//p' "$WORK/gw.out")"

OURBUF=$(sockbuf "$GWSELF_PID")
OURBUF=${OURBUF%%,*}

# Starts the client side with the same configuration for both; sets CLIENT_PID and CLIF. SERVER is the
# tunnel address of the gateway in use, PORT its UDP port.
start_ours() {
  printf 'private_key=%s\nreplace_peers=true\npublic_key=%s\nendpoint=10.213.0.1:%s\nreplace_allowed_ips=true\nallowed_ip=%s.0/24\n' \
    "$(hex "$CKEY")" "$(hex "$GPUB")" "$PORT" "${SERVER%.1}" >"$WORK/client.conf"
  : >"$WORK/client.out"
  ip netns exec "$NSC" "$WGCLIENT" --config "$WORK/client.conf" --uapi "$WORK/client.sock" >"$WORK/client.out" 2>&1 &
  CLIENT_PID=$!
  wait_for "our client" grep -q '^name=' "$WORK/client.out"
  CLIF=$(sed -n 's/^name=//p' "$WORK/client.out")
}
start_wggo() {
  ip netns exec "$NSC" wireguard-go -f "$CLIF_GO" >/dev/null 2>&1 &
  CLIENT_PID=$!
  wait_for "wireguard-go" test -S "/var/run/wireguard/$CLIF_GO.sock"
  inc wg set "$CLIF_GO" private-key <(echo "$CKEY") \
    peer "$GPUB" endpoint "10.213.0.1:$PORT" allowed-ips "${SERVER%.1}.0/24"
  ip -n "$NSC" link set "$CLIF_GO" mtu 1420 up
  CLIF=$CLIF_GO
}
# client NAME SERVER PORT: brings that client up with its tunnel address, against a gateway that has
# forgotten every earlier session.
client() {
  SERVER=$2
  PORT=$3
  if [ "$PORT" = 51820 ]; then ns_reset_peer 10.214.0.2/32; else restart_self_gateway; fi
  case $1 in wggo) start_wggo ;; *) start_ours ;; esac
  ip -n "$NSC" addr add "${SERVER%.1}.2/24" dev "$CLIF"
}
stop_client() {
  kill "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null || true
  CLIENT_PID=
  rm -f "/var/run/wireguard/$CLIF_GO.sock"
}
restart_self_gateway() {  # our gateway keeps no session from the last client
  printf 'public_key=%s\nremove=true\npublic_key=%s\nallowed_ip=10.215.0.2/32\n' "$(hex "$CPUB")" "$(hex "$CPUB")" |
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall(b"set=1\n" + sys.stdin.buffer.read() + b"\n")
d = b""
while not d.endswith(b"\n\n"):
    c = s.recv(4096)
    if not c: break
    d += c
assert d.startswith(b"errno=0"), d' "$WORK/gw.sock"
}

connect_ms() {  # the time of one TCP connection to SERVER:7000 from the client namespace
  ip netns exec "$NSC" python3 -c '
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
  status_kib "$CLIENT_PID" VmRSS >>"$WORK/$name.idle"
  # wireguard-go's sockets, open by now, get our buffers; then both sides' are printed.
  local gw=$GWSELF_PID
  [ "$3" = 51820 ] && gw=$GWGO_PID && sockbuf "$GWGO_PID" ${OURBUF//\// } >/dev/null
  [ "$name" = wggo ] && sockbuf "$CLIENT_PID" ${OURBUF//\// } >/dev/null
  printf '  %-5s UDP socket buffers, receive/send bytes: client %s, gateway %s\n' "$name" \
    "$(sockbuf "$CLIENT_PID")" "$(sockbuf "$gw")"
  local gwif=$WGG
  [ "$3" = 51821 ] && gwif=$(sed -n 's/^name=//p' "$WORK/gw.out")
  for dir in up down; do
    local flag="" t0 t1 g cpu loss rtt u0 d0 u1 d1 drops p0 x0 p1 x1 tundrops
    [ "$dir" = down ] && flag="-R"
    read -r u0 d0 < <(gw_udp)
    read -r p0 x0 < <(gw_tun "$gwif")
    t0=$(cpu_ticks "$CLIENT_PID")
    # Pings through the tunnel from the second second on, while the bulk transfer runs. A count, not a deadline:
    # a deadline ends ping with its last requests still in flight, and counts them lost.
    (sleep 1; exec ip netns exec "$NSC" ping -n -i 0.05 -W 1 -c "$(((DURATION - 2) * 20))" "$SERVER") >"$WORK/ping" 2>&1 &
    local ping_pid=$!
    ip netns exec "$NSC" iperf3 -c "$SERVER" -t "$DURATION" $flag -J >"$WORK/$name-$dir.json"
    wait "$ping_pid" || true
    t1=$(cpu_ticks "$CLIENT_PID")
    read -r u1 d1 < <(gw_udp)
    read -r p1 x1 < <(gw_tun "$gwif")
    g=$(gbits "$WORK/$name-$dir.json")
    cpu=$(calc "'%.2f' % (($t1 - $t0) / $hz / ($g * $DURATION))")
    read -r loss rtt < <(ping_stats "$WORK/ping")
    drops=$(calc "'%.1f' % (100.0 * ($d1 - $d0) / max(1, $u1 - $u0 + $d1 - $d0))")
    tundrops=$(calc "'%.1f' % (100.0 * ($x1 - $x0) / max(1, $p1 - $p0 + $x1 - $x0))")
    for f in gbit:$g cpu:$cpu loss:$loss rtt:$rtt drops:$drops tundrops:$tundrops; do
      echo "${f#*:}" >>"$WORK/$name-$dir.${f%%:*}"
    done
    printf '  %-5s %-5s %7s Gbit/s  CPU %5s s/Gbit  ping loss %5s%%  rtt %7s ms  gateway drops: UDP %5s%%, tunnel %5s%%\n' \
      "$name" "$dir" "$g" "$cpu" "$loss" "$rtt" "$drops" "$tundrops"
  done
  status_kib "$CLIENT_PID" VmRSS >>"$WORK/$name.rss"
  status_kib "$CLIENT_PID" VmHWM >>"$WORK/$name.hwm"
  stop_client
}

# cold NAME SERVER PORT: one cold start, the first connection timed.
cold() {
  client "$1" "$2" "$3"
  connect_ms >>"$WORK/$1.first"
  stop_client
}

median() { sort -g "$1" | awk '{v[NR]=$1} END{print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
mb() { calc "'%.1f' % ($(median "$1") * 1024 / 1e6)"; }

last() { tail -n 1 "$WORK/$1"; }
# ratio KEY A B: this round's A / B (files named NAME-DIR.MEASURE), kept for the goal KEY; prints it.
ratio() {
  local v; v=$(calc "'%.2f' % ($(last "$2") / max(1e-9, $(last "$3")))")
  echo "$v" >>"$WORK/goal.$1"
  echo "$v"
}
diffpts() {  # like ratio, the difference in points
  local v; v=$(calc "'%.1f' % ($(last "$2") - $(last "$3"))")
  echo "$v" >>"$WORK/goal.$1"
  echo "$v"
}
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "iperf3 ${DURATION}s per direction, MTU 1420, $(nproc) cores, $ROUNDS rounds, $COLD cold starts"
echo "UDP socket buffers, receive/send bytes: ours $OURBUF; wireguard-go's raised to the same"
for round in $(seq 1 "$ROUNDS"); do
  start_load=$(loadavg)
  echo "round $round, load average $start_load (1, 5, 15 min)"
  if ((round % 2)); then
    measure wggo 10.214.0.1 51820
    measure ours 10.214.0.1 51820
    measure self 10.215.0.1 51821
  else
    measure self 10.215.0.1 51821
    measure ours 10.214.0.1 51820
    measure wggo 10.214.0.1 51820
  fi
  echo "${start_load%% *}" >>"$WORK/load"
  echo "  round $round ratios (load average at the end $(loadavg)):"
  echo "    ours/wggo throughput up $(ratio up ours-up.gbit wggo-up.gbit), down $(ratio down ours-down.gbit wggo-down.gbit);" \
    "self/wggo up $(ratio selfup self-up.gbit wggo-up.gbit), down $(ratio selfdown self-down.gbit wggo-down.gbit)"
  echo "    ours/wggo CPU per Gbit up $(ratio cpuup ours-up.cpu wggo-up.cpu), down $(ratio cpudown ours-down.cpu wggo-down.cpu);" \
    "download ping rtt $(ratio rttdown ours-down.rtt wggo-down.rtt); ping loss ours-wggo points:" \
    "download $(diffpts lossdown ours-down.loss wggo-down.loss), upload $(diffpts lossup ours-up.loss wggo-up.loss)"
done
echo "first connection after a cold start, $COLD each"
for i in $(seq 1 "$COLD"); do
  if ((i % 2)); then
    cold wggo 10.214.0.1 51820
    cold ours 10.214.0.1 51820
  else
    cold ours 10.214.0.1 51820
    cold wggo 10.214.0.1 51820
  fi
  ratio first ours.first wggo.first >/dev/null
done
echo "  wggo $(tr '\n' ' ' <"$WORK/wggo.first")ms"
echo "  ours $(tr '\n' ' ' <"$WORK/ours.first")ms"

echo "medians"
for name in wggo ours self; do
  for dir in up down; do
    printf '%-5s %-5s %7s Gbit/s  CPU %5s s/Gbit  ping loss %5s%%  rtt %7s ms  gateway drops: UDP %5s%%, tunnel %5s%%\n' \
      "$name" "$dir" "$(median "$WORK/$name-$dir.gbit")" "$(median "$WORK/$name-$dir.cpu")" \
      "$(median "$WORK/$name-$dir.loss")" "$(median "$WORK/$name-$dir.rtt")" "$(median "$WORK/$name-$dir.drops")" \
      "$(median "$WORK/$name-$dir.tundrops")"
  done
  printf '%-5s client memory: idle %s MB, at the end %s MB, peak %s MB\n' "$name" \
    "$(mb "$WORK/$name.idle")" "$(mb "$WORK/$name.rss")" "$(mb "$WORK/$name.hwm")"
done
printf 'first connection with handshake: wggo %s ms, ours %s ms\n' "$(median "$WORK/wggo.first")" "$(median "$WORK/ours.first")"

# goal LABEL KEY OP TARGET: the median of the per-round values of KEY against the target.
goal() {
  local v met
  v=$(median "$WORK/goal.$2")
  met=$(calc "'met' if $v $3 $4 else 'NOT met'")
  printf '  %-62s %7s  (goal %s %s: %s)\n' "$1" "$v" "$3" "$4" "$met"
}
echo "goals, each the median of the per-round values; 1-minute load average at the rounds' starts: $(tr '\n' ' ' <"$WORK/load")"
goal "ours / wireguard-go against a wireguard-go gateway, up" up '>=' 1.5
goal "ours / wireguard-go against a wireguard-go gateway, down" down '>=' 2
goal "ours at both ends / wireguard-go at both ends, up" selfup '>=' 6
goal "ours at both ends / wireguard-go at both ends, down" selfdown '>=' 6
goal "client CPU per Gbit, ours / wireguard-go, up" cpuup '<=' 0.5
goal "client CPU per Gbit, ours / wireguard-go, down" cpudown '<=' 0.5
goal "ping round trip during the download, ours / wireguard-go" rttdown '<=' 1
goal "ping loss during the download, ours - wireguard-go (points)" lossdown '<=' 0
goal "ping loss during the upload, ours - wireguard-go (points)" lossup '<=' 0
goal "first connection, ours / wireguard-go" first '<=' 1
printf '  %-62s %7s  (goal < 10: %s)\n' "our client's memory when idle, MB" "$(mb "$WORK/ours.idle")" \
  "$(calc "'met' if $(mb "$WORK/ours.idle") < 10 else 'NOT met'")"
printf '  %-62s %7s  (goal < 30: %s)\n' "our client's peak memory, MB" "$(mb "$WORK/ours.hwm")" \
  "$(calc "'met' if $(mb "$WORK/ours.hwm") < 30 else 'NOT met'")"
