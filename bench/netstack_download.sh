#!/usr/bin/env bash
# One TCP download from a server behind a wireguard-go gateway, through proxy mode's path against a
# plain kernel tunnel, measured in the same run:
#   stack:  the proxy tunnel read directly (our WireGuard device over the userspace stack)
#   direct: wireguard-go on a kernel TUN interface in the client namespace, curl through it
# Rounds alternate (the machine's other load varies); prints every round, then medians, the ratio of
# each path to the direct tunnel, and the client side's CPU seconds per gigabit.
#   sudo bash bench/netstack_download.sh build/default/tests/e2e/netstacktun/netstacktun_e2e_driver [MIB] [ROUNDS]
set -euo pipefail

DRIVER=$(realpath "${1:?usage: netstack_download.sh PATH_TO_DRIVER [MIB] [ROUNDS]}")
MIB=${2:-1024}
ROUNDS=${3:-3}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for tool in wireguard-go wg ip curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
done

tag=$(printf '%x' $(( ($$ * 7919 + RANDOM) % 65536 )))
GW=tnd-gw-$tag CL=tnd-cl-$tag
GWIF=tndg$tag CLIF=tndc$tag VA=tnda$tag VB=tndb$tag
SERVER=10.217.0.1
tmp=$(mktemp -d)
pids=()
DRIVER_PID=

cleanup() {
  [ -n "$DRIVER_PID" ] && kill "$DRIVER_PID" 2>/dev/null && wait "$DRIVER_PID" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$GW" 2>/dev/null || true
  ip netns del "$CL" 2>/dev/null || true
  rm -f "/var/run/wireguard/$GWIF.sock" "/var/run/wireguard/$CLIF.sock"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do [ "$SECONDS" -lt "$end" ] || { echo "timed out: $*"; exit 1; }; sleep 0.05; done
}
hex() { base64 -d <"$1" | od -An -v -tx1 | tr -d ' \n'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -g "$1" | awk '{v[NR]=$1} END{print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

ip netns add "$GW"
ip netns add "$CL"
ip link add "$VA" netns "$GW" type veth peer name "$VB" netns "$CL"
ip -n "$GW" addr add 10.216.0.1/24 dev "$VA"
ip -n "$CL" addr add 10.216.0.2/24 dev "$VB"
for ns in "$GW" "$CL"; do ip -n "$ns" link set lo up; done
ip -n "$GW" link set "$VA" up
ip -n "$CL" link set "$VB" up
ip -n "$GW" addr add "$SERVER/32" dev lo

umask 077
for k in gw stack direct; do wg genkey >"$tmp/$k.key"; wg pubkey <"$tmp/$k.key" >"$tmp/$k.pub"; done

# The gateway: one peer for each client path.
ip netns exec "$GW" wireguard-go -f "$GWIF" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 test -S "/var/run/wireguard/$GWIF.sock"
ip netns exec "$GW" wg set "$GWIF" private-key "$tmp/gw.key" listen-port 51820 \
  peer "$(cat "$tmp/stack.pub")" allowed-ips 10.218.0.2/32 peer "$(cat "$tmp/direct.pub")" allowed-ips 10.218.0.3/32
ip -n "$GW" addr add 10.218.0.1/24 dev "$GWIF"
ip -n "$GW" link set "$GWIF" mtu 1420 up

# The server: a file of MIB mebibytes over HTTP/1.0, sent with sendfile so that it is never the limit.
truncate -s "${MIB}M" "$tmp/blob"
ip netns exec "$GW" python3 -c '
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
' "$tmp/blob" "$SERVER" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 ip netns exec "$GW" python3 -c "import socket; socket.create_connection(('$SERVER', 8080), 1)"

# The direct path: wireguard-go on a kernel TUN interface, routed to the server.
ip netns exec "$CL" wireguard-go -f "$CLIF" >/dev/null 2>&1 &
pids+=($!)
DIRECT_PID=$!
wait_for 10 test -S "/var/run/wireguard/$CLIF.sock"
ip netns exec "$CL" wg set "$CLIF" private-key "$tmp/direct.key" \
  peer "$(cat "$tmp/gw.pub")" endpoint 10.216.0.1:51820 allowed-ips "$SERVER/32"
ip -n "$CL" addr add 10.218.0.3/32 dev "$CLIF"
ip -n "$CL" link set "$CLIF" mtu 1420 up
ip -n "$CL" route add "$SERVER/32" dev "$CLIF"

# The proxy mode's path: the driver holds the proxy tunnel (and nothing routes to the server outside it).
coproc DRV { exec ip netns exec "$CL" "$DRIVER"; }
DRIVER_PID=$DRV_PID
cmd() {
  echo "$1" >&"${DRV[1]}"
  local reply
  IFS= read -r -t 600 reply <&"${DRV[0]}" || { echo "no answer to: $1"; exit 1; }
  [[ "$reply" == ok* ]] || { echo "$1 -> $reply"; exit 1; }
  echo "${reply#ok }"
}
cmd "up $(hex "$tmp/stack.key") $(hex "$tmp/gw.pub") 10.216.0.1:51820 10.218.0.2/32 - $SERVER/32 0" >/dev/null

hz=$(getconf CLK_TCK)
bytes=$((MIB * 1048576))
# record NAME SECONDS CPU_TICKS
record() {
  local g cpu
  g=$(python3 -c "print('%.3f' % ($bytes * 8 / $2 / 1e9))")
  cpu=$(python3 -c "print('%.2f' % (($3 / $hz) / ($bytes * 8 / 1e9)))")
  echo "$g" >>"$tmp/$1.gbit"
  echo "$cpu" >>"$tmp/$1.cpu"
  printf '  %-6s %7s Gbit/s   client CPU %5s s per Gbit\n' "$1" "$g" "$cpu"
}
stack() {
  local t0 r got ms
  t0=$(cpu_ticks "$DRIVER_PID")
  r=$(cmd "download $SERVER:8080 /blob")
  read -r got ms <<<"$r"
  [ "$got" -gt "$bytes" ] || { echo "stack: short download ($got bytes)"; exit 1; }
  record stack "$(python3 -c "print($ms / 1000)")" $(($(cpu_ticks "$DRIVER_PID") - t0))
}
direct() {
  local t0 s
  t0=$(cpu_ticks "$DIRECT_PID")
  s=$(ip netns exec "$CL" curl -s -o /dev/null -w '%{time_total} %{size_download}' "http://$SERVER:8080/blob")
  [ "${s#* }" = "$bytes" ] || { echo "direct: short download ($s)"; exit 1; }
  record direct "${s% *}" $(($(cpu_ticks "$DIRECT_PID") - t0))
}

echo "one download of $MIB MiB per path and round, MTU 1420, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  direct
  stack
done
echo "medians"
d=$(median "$tmp/direct.gbit")
for name in direct stack; do
  g=$(median "$tmp/$name.gbit")
  printf '%-6s %7s Gbit/s   client CPU %5s s per Gbit   ratio to direct %s\n' "$name" "$g" \
    "$(median "$tmp/$name.cpu")" "$(python3 -c "print('%.2f' % ($g / $d))")"
done
