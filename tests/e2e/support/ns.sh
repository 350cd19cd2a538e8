# shellcheck shell=bash disable=SC2034  # the names set here are for the sourcing script
# Shared by the end-to-end shell scripts and the benchmarks, sourced from each script's own folder:
#   . "$(dirname "$0")/../support/ns.sh"
# Skips and failures, bounded waits, JSON fields, a line-driven driver as a coprocess, and two network
# namespaces: a client (NSC) and a gateway (NSG) joined by a veth pair (VC, VG), the gateway running
# wireguard-go (WGG). ns_init's trap ends every process and removes the namespaces and WORK whatever
# happens.

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
need_root() { [ "$(id -u)" = 0 ] || skip "needs root"; }
need_tools() { local t; for t; do command -v "$t" >/dev/null || skip "$t missing"; done; }

has() { grep -qF -- "$2" <<<"$1" || fail "$3: no \"$2\" in:"$'\n'"$1"; }  # has TEXT PART WHAT
hasnt() { ! grep -qF -- "$2" <<<"$1" || fail "$3: unexpected \"$2\" in:"$'\n'"$1"; }

# within SECONDS COMMAND...: runs COMMAND until it succeeds; false once SECONDS have passed.
within() {
  local end=$((${EPOCHREALTIME//[!0-9]/} + $1 * 1000000))
  shift
  until "$@"; do
    [ "${EPOCHREALTIME//[!0-9]/}" -lt "$end" ] || return 1
    sleep 0.02
  done
}
# wait_for WHAT COMMAND...: up to 30 s (start-ups take seconds on a loaded machine), quietly.
wait_for() { within 30 "${@:2}" >/dev/null 2>&1 || fail "timed out waiting for $1"; }

# field KEY...: the value at a path of keys in the JSON on standard input; strings bare, the rest as
# JSON. Uses PY.
field() {
  "$PY" -c '
import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1:]:
    v = v.get(k) if isinstance(v, dict) else None
print(v if isinstance(v, str) else json.dumps(v))' "$@"
}

# hex KEY: a base64 WireGuard key as the hex of the configuration text.
hex() { echo "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'; }

# core_wait PID PORT [PREFIX...]: up to 60 s for the core started as PID to answer GET /health on
# 127.0.0.1:PORT, curl run through PREFIX (for example "ip netns exec NS"); fails at once if it ends.
# The core logs its address before it listens: only an answer tells that it does.
core_wait() { within 60 core_answers "$@" || fail "the core did not answer on port $2"; }
core_answers() {
  "${@:3}" curl -fs --noproxy '*' --max-time 5 -o /dev/null "http://127.0.0.1:$2/health" && return
  kill -0 "$1" 2>/dev/null || fail "the core ended"
  false
}

# ---------------------------------------------------------------- the driver, one line per command
# driver_start COMMAND...: the coprocess DRV, its standard error in $WORK/driver.err.
driver_start() {
  coproc DRV { exec "$@" 2>"$WORK/driver.err"; }
  DRIVER_PID=$DRV_PID
}
cmd() {  # cmd LINE: prints the driver's answer
  echo "$1" >&"${DRV[1]}"
  local reply
  IFS= read -r -t "${DRIVER_TIMEOUT:-30}" reply <&"${DRV[0]}" || fail "no answer to: $1"
  echo "$reply"
}
expect_ok() {  # expect_ok LINE: the answer is "ok" or "ok TEXT"; prints TEXT
  local r
  r=$(cmd "$1")
  [[ "$r" == ok || "$r" == "ok "* ]] || fail "$1 -> $r"
  [ "$r" = ok ] || echo "${r#ok }"
}
driver_end() {  # closes the driver's input; it must end well and log nothing
  local fd=${DRV[1]}
  exec {fd}>&-
  wait "$DRIVER_PID" || fail "the driver ended with an error"
  DRIVER_PID=
  [ ! -s "$WORK/driver.err" ] || fail "the driver logged errors"
}

# ---------------------------------------------------------------- the macOS tool stand-ins
SHIMS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../net/shims" && pwd)
# shims_start FORWARD DIR [PREFIX...]: the stand-ins of ../net/shims as links in DIR to FORWARD (the
# built shim_forward), all their calls answered by one server on $STATE/tools.sock (STATE: the folder
# that the callers' TORMEL_SHIM_STATE names), started through PREFIX ("ip netns exec NS": the tools
# that change the network act on the server's namespace). The server joins PIDS; uses PY and WORK.
shims_start() {
  local forward=$1 dir=$2 tool
  shift 2
  mkdir -p "$dir"
  for tool in ifconfig route pfctl networksetup osascript; do ln -s "$forward" "$dir/$tool"; done
  "$@" "$PY" -S "$SHIMS/server.py" "$STATE/tools.sock" >"$WORK/shims.log" 2>&1 &
  PIDS+=($!)
  within 30 shims_settled "$!" || true
  [ -S "$STATE/tools.sock" ] || fail "the tool stand-ins did not start: $(cat "$WORK/shims.log")"
}
shims_settled() { [ -S "$STATE/tools.sock" ] || ! kill -0 "$1" 2>/dev/null; }  # listening, or ended

# ---------------------------------------------------------------- namespaces
# ns_init LETTER: names unique to this run, from ID (wireguard-go's control sockets share one folder
# across namespaces; LETTER tells the scripts apart), WORK, the trap, and the two namespaces.
ns_init() {
  ID=$(printf '%04x%04x' $((RANDOM)) $((RANDOM)))
  NSC=tm$1c-$ID NSG=tm$1g-$ID VC=$1c$ID VG=$1g$ID WGG=$1w$ID
  WORK=$(mktemp -d)
  PIDS=() WG_IFS=("$WGG") DRIVER_PID="" CLIENT_PID=""
  trap ns_cleanup EXIT
  trap 'exit 1' INT TERM
  ip netns add "$NSC" 2>/dev/null || skip "cannot create network namespaces"
  ip netns add "$NSG"
}
# The EXIT trap: ends the driver, the client (DRIVER_PID, CLIENT_PID: empty once ended) and every
# process in PIDS, removes the namespaces and the control sockets of WG_IFS, shows the script's
# `diagnose` (if any) on a failure, removes WORK.
ns_cleanup() {
  local rc=$? p
  set +e
  for p in "$DRIVER_PID" "$CLIENT_PID" "${PIDS[@]}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "$DRIVER_PID" "$CLIENT_PID" "${PIDS[@]}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  ip netns del "$NSC" 2>/dev/null
  ip netns del "$NSG" 2>/dev/null
  for p in "${WG_IFS[@]}"; do rm -f "/var/run/wireguard/$p.sock"; done
  if [ "$rc" != 0 ] && [ "$rc" != 77 ] && declare -F diagnose >/dev/null; then diagnose >&2; fi
  rm -rf "$WORK"
  exit "$rc"
}
# Not for background processes: their $! would be the function's subshell, not the process.
inc() { ip netns exec "$NSC" "$@"; }
ing() { ip netns exec "$NSG" "$@"; }

# ns_link CLIENT_ADDR/LEN GATEWAY_ADDR/LEN: loopbacks up, the veth pair addressed and up. No
# duplicate-address detection, so that addresses never change state between two snapshots.
ns_link() {
  local ns
  for ns in "$NSC" "$NSG"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    ip -n "$ns" link set lo up
  done
  ip link add "$VC" netns "$NSC" type veth peer name "$VG" netns "$NSG"
  ip -n "$NSC" addr add "$1" dev "$VC"
  ip -n "$NSC" link set "$VC" up
  ip -n "$NSG" addr add "$2" dev "$VG"
  ip -n "$NSG" link set "$VG" up
}

# sockbuf PID [RCV SND]: the receive and send buffers of the process's UDP sockets as the kernel reports
# them (ss's rb and tb), after forcing them to RCV and SND if given. The sockets are borrowed with
# pidfd_getfd, so a peer (wireguard-go keeps the system's default) gets the buffers our device sets
# without changing the system's defaults, which a namespace does not have of its own.
sockbuf() {
  python3 - "$@" <<'PY'
import ctypes, os, socket, sys
pid, want = int(sys.argv[1]), [int(v) for v in sys.argv[2:4]]
libc = ctypes.CDLL(None, use_errno=True)
pidfd, seen = os.pidfd_open(pid), set()
for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
    try:
        if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
            continue
    except OSError:
        continue
    local = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
    if local < 0:
        sys.exit("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
    s = socket.socket(fileno=local)
    if s.type == socket.SOCK_DGRAM and s.family in (socket.AF_INET, socket.AF_INET6):
        if want:  # the kernel doubles what it is given
            s.setsockopt(socket.SOL_SOCKET, 33, want[0] // 2)  # SO_RCVBUFFORCE
            s.setsockopt(socket.SOL_SOCKET, 32, want[1] // 2)  # SO_SNDBUFFORCE
        seen.add("%d/%d" % (s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF), s.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)))
    s.detach()
    os.close(local)
print(",".join(sorted(seen)) or "none")
PY
}

# Keys of the gateway (GKEY, GPUB) and of the client (CKEY, CPUB), base64 as wg prints them.
ns_keys() {
  GKEY=$(wg genkey) CKEY=$(wg genkey)
  GPUB=$(wg pubkey <<<"$GKEY") CPUB=$(wg pubkey <<<"$CKEY")
}
# ns_gateway ADDR/LEN [wg set ARGS...]: wireguard-go as WGG in the gateway namespace on port 51820
# with GKEY, ADDR on it, up; ARGS (peers) go to its "wg set". Its log is $WORK/wgg.log.
ns_gateway() {
  local addr=$1
  shift
  ip netns exec "$NSG" wireguard-go -f "$WGG" >"$WORK/wgg.log" 2>&1 &
  PIDS+=($!)
  wait_for "the gateway's wireguard-go" test -S "/var/run/wireguard/$WGG.sock"
  ing wg set "$WGG" listen-port 51820 private-key <(echo "$GKEY") "$@"
  ip -n "$NSG" addr add "$addr" dev "$WGG"
  ip -n "$NSG" link set "$WGG" mtu 1420 up
}
# ns_reset_peer ALLOWED_IPS [wg set ARGS...]: a fresh gateway entry for CPUB, so that no state of an
# earlier session carries over.
ns_reset_peer() {
  local allowed=$1
  shift
  ing wg set "$WGG" peer "$CPUB" remove
  ing wg set "$WGG" peer "$CPUB" allowed-ips "$allowed" "$@"
}
