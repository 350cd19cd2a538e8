#!/usr/bin/env bash
# One TCP download from a server behind a wireguard-go gateway, through proxy mode's path against a
# plain kernel tunnel, measured in the same run, curl downloading on both:
#   stack:  through our local proxy (SOCKS5 on 127.0.0.1) over the proxy tunnel (our WireGuard device
#           over the userspace stack), both in the driver
#   direct: wireguard-go on a kernel TUN interface in the client namespace
# Both clients' UDP sockets get the same buffers (wireguard-go keeps the system's default, so its
# sockets are raised to what our device sets), printed at the start. Rounds alternate (the
# machine's other load varies, so each round prints its load average); prints every round with its
# ratios to the direct tunnel, the medians, and each goal as the median of the per-round ratios. CPU is
# the client side's seconds per gigabit (the driver's or wireguard-go's; curl's own is left out of both).
#   sudo bash bench/netstack_download.sh build/default/tests/e2e/netstacktun/netstacktun_e2e_driver [MIB] [ROUNDS]
set -euo pipefail

DRIVER=$(realpath "${1:?usage: netstack_download.sh PATH_TO_DRIVER [MIB] [ROUNDS]}")
MIB=${2:-1024}
ROUNDS=${3:-3}
. "$(dirname "$0")/../tests/e2e/support/ns.sh"
need_root
need_tools wireguard-go wg ip curl python3

ns_init d
CLIF=dk$ID
WG_IFS+=("$CLIF")
# Outside the private ranges: the local proxy refuses local-network destinations.
SERVER=198.18.0.1
diagnose() { echo "--- driver's standard error:"; cat "$WORK/driver.err"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -g "$1" | awk '{v[NR]=$1} END{print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

ns_link 10.216.0.2/24 10.216.0.1/24
ip -n "$NSG" addr add "$SERVER/32" dev lo

# The gateway: one peer for each client path (CKEY: the stack's, DKEY: the direct tunnel's).
ns_keys
DKEY=$(wg genkey)
DPUB=$(wg pubkey <<<"$DKEY")
ns_gateway 10.218.0.1/24 peer "$CPUB" allowed-ips 10.218.0.2/32 peer "$DPUB" allowed-ips 10.218.0.3/32

# The server: a file of MIB mebibytes over HTTP/1.0, sent with sendfile so that it is never the limit.
truncate -s "${MIB}M" "$WORK/blob"
ip netns exec "$NSG" python3 -c '
import os, socket, sys, threading
path = sys.argv[1]; size = os.path.getsize(path)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[2], 8080)); s.listen(16)
def serve(c):
    with c:
        head = b""
        while b"\r\n\r\n" not in head:
            d = c.recv(4096)
            if not d: return
            head += d
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
        with open(path, "rb") as f: c.sendfile(f)
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
' "$WORK/blob" "$SERVER" >/dev/null 2>&1 &
PIDS+=($!)
wait_for "the server" ip netns exec "$NSG" python3 -c "import socket; socket.create_connection(('$SERVER', 8080), 1)"

# The proxy mode's path: the driver holds the proxy tunnel and the local proxy over it (and nothing
# routes to the server outside it).
driver_start ip netns exec "$NSC" "$DRIVER"
expect_ok "up $(hex "$CKEY") $(hex "$GPUB") 10.216.0.1:51820 10.218.0.2/32 - $SERVER/32 0" >/dev/null
PROXY_PORT=$(expect_ok proxy)

OURBUF=$(sockbuf "$DRIVER_PID")
OURBUF=${OURBUF%%,*}

# The direct path: wireguard-go on a kernel TUN interface, routed to the server.
ip netns exec "$NSC" wireguard-go -f "$CLIF" >/dev/null 2>&1 &
PIDS+=($!)
DIRECT_PID=$!
wait_for "the direct tunnel" test -S "/var/run/wireguard/$CLIF.sock"
inc wg set "$CLIF" private-key <(echo "$DKEY") \
  peer "$GPUB" endpoint 10.216.0.1:51820 allowed-ips "$SERVER/32"
ip -n "$NSC" addr add 10.218.0.3/32 dev "$CLIF"
ip -n "$NSC" link set "$CLIF" mtu 1420 up
ip -n "$NSC" route add "$SERVER/32" dev "$CLIF"
sockbuf "$DIRECT_PID" ${OURBUF//\// } >/dev/null  # opened once the interface is up

hz=$(getconf CLK_TCK)
bytes=$((MIB * 1048576))
# record NAME SECONDS CPU_TICKS
record() {
  local g cpu
  g=$(python3 -c "print('%.3f' % ($bytes * 8 / $2 / 1e9))")
  cpu=$(python3 -c "print('%.2f' % (($3 / $hz) / ($bytes * 8 / 1e9)))")
  echo "$g" >>"$WORK/$1.gbit"
  echo "$cpu" >>"$WORK/$1.cpu"
  printf '  %-6s %7s Gbit/s   client CPU %5s s per Gbit\n' "$1" "$g" "$cpu"
}
# fetch NAME PID [CURL_ARGS...]: one download with curl in the client namespace, PID's CPU counted
fetch() {
  local name=$1 pid=$2 t0 s
  shift 2
  t0=$(cpu_ticks "$pid")
  s=$(ip netns exec "$NSC" curl -s -o /dev/null -w '%{time_total} %{size_download}' "$@" "http://$SERVER:8080/blob")
  [ "${s#* }" = "$bytes" ] || fail "$name: short download ($s)"
  record "$name" "${s% *}" $(($(cpu_ticks "$pid") - t0))
}
direct() { fetch direct "$DIRECT_PID"; }
stack() { fetch stack "$DRIVER_PID" --socks5-hostname "127.0.0.1:$PROXY_PORT"; }

last() { tail -n 1 "$WORK/$1"; }
# ratio KEY A B: this round's A / B, kept for the goal KEY; prints it.
ratio() {
  local v; v=$(python3 -c "print('%.2f' % ($(last "$2") / max(1e-9, $(last "$3"))))")
  echo "$v" >>"$WORK/goal.$1"
  echo "$v"
}
# goal LABEL KEY OP TARGET: the median of the per-round values of KEY against the target.
goal() {
  local v; v=$(printf '%.2f' "$(median "$WORK/goal.$2")")
  printf '  %-58s %6s  (goal %s %s: %s)\n' "$1" "$v" "$3" "$4" "$(python3 -c "print('met' if $v $3 $4 else 'NOT met')")"
}
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "one download of $MIB MiB per path and round, MTU 1420, $(nproc) cores"
echo "UDP socket buffers, receive/send bytes: ours $(sockbuf "$DRIVER_PID"), wireguard-go's $(sockbuf "$DIRECT_PID")"
for round in $(seq 1 "$ROUNDS"); do
  load=$(loadavg)
  echo "round $round, load average $load (1, 5, 15 min)"
  echo "${load%% *}" >>"$WORK/load"
  if ((round % 2)); then direct; stack; else stack; direct; fi
  echo "  round $round stack/direct: throughput $(ratio speed stack.gbit direct.gbit)," \
    "client CPU per Gbit $(ratio cpu stack.cpu direct.cpu)"
done
echo "medians"
for name in direct stack; do
  printf '  %-6s %7.3f Gbit/s   client CPU %5.2f s per Gbit\n' "$name" "$(median "$WORK/$name.gbit")" "$(median "$WORK/$name.cpu")"
done
echo "goals, each the median of the per-round ratios; 1-minute load average at the rounds' starts: $(tr '\n' ' ' <"$WORK/load")"
goal "proxy mode download / direct wireguard-go tunnel" speed '>=' 0.9
goal "client CPU per Gbit, proxy mode / direct wireguard-go tunnel" cpu '<=' 1.0
