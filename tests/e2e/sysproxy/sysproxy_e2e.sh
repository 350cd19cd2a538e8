#!/usr/bin/env bash
# End to end: the system proxy settings changed and put back by the real manager (sysproxy_e2e_driver)
# and, after the driver is killed while they are applied, by the real core at its start. The macOS
# tools are the stand-ins of ../net/shims, laid over /usr/sbin and /usr/bin in a private mount
# namespace: the host's own folders never see them.
# Usage: sysproxy_e2e.sh DRIVER CORE FORWARD (the stand-ins' shim_forward). Exit 77 (skipped) without root, unshare or overlayfs.
set -euo pipefail

DRIVER=$(realpath "$1")
CORE=$(realpath "$2")
FORWARD=$(realpath "$3")
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$HERE/../support/ns.sh"

if [ -z "${TORMEL_SYSPROXY_NS:-}" ]; then
  need_root
  need_tools unshare curl
  [ -x "$PY" ] || skip "python3 missing"
  unshare --mount --propagation private true 2>/dev/null || skip "cannot create a mount namespace"
  exec unshare --mount --propagation private env TORMEL_SYSPROXY_NS=1 bash "$0" "$@"
fi

# ---------------------------------------------------------------- in the private mount namespace
WORK=$(mktemp -d)
STATE=$WORK/state DATA=$WORK/data
BACKUP=$DATA/system-proxy-backup.json
mkdir -p "$STATE" "$WORK/sbin" "$WORK/bin"
DRIVER_PID= CORE_PID=
PIDS=() MOUNTED=()

cleanup() {
  local rc=$?
  set +e
  [ -n "$DRIVER_PID" ] && kill "$DRIVER_PID" 2>/dev/null && wait "$DRIVER_PID" 2>/dev/null
  [ -n "$CORE_PID" ] && kill -9 "$CORE_PID" 2>/dev/null && wait "$CORE_PID" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for m in "${MOUNTED[@]}"; do umount -l "$m"; done
  if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
    echo "--- tool calls:"; cat "$STATE/calls.log" 2>/dev/null
    [ -f "$WORK/core.log" ] && { echo "--- core:"; cat "$WORK/core.log"; }
  fi >&2
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT

# The stand-ins join the real folders at the tools' macOS paths.
shims_start "$FORWARD" "$WORK/tools"
ln -s "$WORK/tools/networksetup" "$WORK/sbin/networksetup"
ln -s "$WORK/tools/osascript" "$WORK/bin/osascript"
for d in sbin bin; do
  mount -t overlay overlay -o "lowerdir=$WORK/$d:/usr/$d" "/usr/$d" 2>/dev/null || skip "overlayfs unusable"
  MOUNTED+=("/usr/$d")
done
[ -x /usr/sbin/networksetup ] && [ -x /usr/bin/osascript ] || fail "stand-ins not in place"
export TORMEL_SHIM_STATE=$STATE

# Names with quotes, spaces and a non-ASCII letter must reach the tool unchanged, also through the
# administrator prompt's shell.
HOME_NET="Wi-Fi \"Maison\" d'été"
cat >"$STATE/services.json" <<JSON
[
 {"name": $("$PY" -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$HOME_NET"), "dns": [], "ipv6": "Automatic",
  "web": {"enabled": true, "server": "proxy.corp", "port": 3128},
  "secure": {"enabled": false, "server": "", "port": 0},
  "socks": {"enabled": false, "server": "", "port": 0},
  "auto": {"enabled": false, "url": ""}, "bypass": ["*.local", "intranet.corp"]},
 {"name": "Bluetooth PAN", "enabled": false, "dns": [], "ipv6": "Automatic"},
 {"name": "USB 10/100 LAN", "dns": [], "ipv6": "Automatic",
  "auto": {"enabled": true, "url": "http://wpad.corp/wpad.dat"}}
]
JSON
cp "$STATE/services.json" "$WORK/original.json"

# check WHAT [PORT]: the services' settings in effect, against the user's own or pointed at PORT.
check() {
  "$PY" - "$WORK/original.json" "$STATE/services.json" "$@" <<'PYEOF' || fail "settings $3: $(cat "$STATE/services.json")"
import json, sys
DEFAULTS = ["localhost", "127.0.0.1", "::1", "*.local", "169.254.0.0/16", "10.0.0.0/8", "172.16.0.0/12",
            "192.168.0.0/16"]
def effective(services):
    out = {}
    for s in services:
        e = {"enabled": s.get("enabled", True), "bypass": s.get("bypass", [])}
        for k in ("web", "secure", "socks"):
            p = s.get(k, {})
            e[k] = [p["server"], p["port"]] if p.get("enabled") else None
        a = s.get("auto", {})
        e["auto"] = a.get("url") if a.get("enabled") else None
        out[s["name"]] = e
    return out
orig, now = (effective(json.load(open(p))) for p in sys.argv[1:3])
if sys.argv[3] == "original":
    assert now == orig, now
else:
    port = int(sys.argv[4])
    for name, e in now.items():
        if not e["enabled"]:
            assert e == orig[name], name
            continue
        for k in ("web", "secure", "socks"):
            assert e[k] == ["127.0.0.1", port], (name, k, e[k])
        assert e["auto"] is None, name
        own = [d for d in orig[name]["bypass"] if d not in DEFAULTS]
        assert e["bypass"] == DEFAULTS + own, (name, e["bypass"])
PYEOF
}
set_flag() {  # set_flag SERVICE KEY VALUE(json)
  "$PY" - "$STATE/services.json" "$@" <<'PYEOF'
import json, sys
s = json.load(open(sys.argv[1]))
for x in s:
    if x["name"] == sys.argv[2]:
        x[sys.argv[3]] = json.loads(sys.argv[4])
json.dump(s, open(sys.argv[1], "w"), indent=1, sort_keys=True)
PYEOF
}
prompts() { grep -c '^osascript ' "$STATE/calls.log" || true; }

start_driver() {
  coproc DRV { exec "$DRIVER" "$DATA" 2>&1; }
  DRIVER_PID=$DRV_PID
}
DRIVER_TIMEOUT=60

start_driver

# ---------------------------------------------------------------- 1. direct runs
expect_ok "apply 127.0.0.1 8080"
check pointed 8080
grep -q '"platform":"darwin"' "$BACKUP" || fail "backup: $(cat "$BACKUP" 2>&1)"
[ "$(stat -c %a "$BACKUP")" = 600 ] || fail "backup mode"
expect_ok restore
check original
[ ! -e "$BACKUP" ] || fail "the backup outlived the restore"
[ "$(prompts)" = 0 ] || fail "an administrator prompt without need"

# ---------------------------------------------------------------- 2. one prompt when a direct run is refused
set_flag "USB 10/100 LAN" needsAdmin true
expect_ok "apply 127.0.0.1 8081"
check pointed 8081
[ "$(prompts)" = 1 ] || fail "prompts after apply: $(prompts)"
expect_ok restore
check original
[ "$(prompts)" = 2 ] || fail "prompts after restore: $(prompts)"

# ---------------------------------------------------------------- 3. the prompt dismissed
echo '{"cancel": true}' >"$STATE/osascript.json"
r=$(cmd "apply 127.0.0.1 8082")
[[ "$r" == "err -setwebproxy : exit status 14 (** Error: Command requires admin privileges.) ; avec autorisation administrateur : exit status 1 : 0:"*": execution error: User canceled. (-128)" ]] ||
  fail "dismissed prompt -> $r"
check original  # the first service was put back directly, the second never changed
[ -e "$BACKUP" ] || fail "the backup went although the settings could not all be put back"
echo '{}' >"$STATE/osascript.json"
expect_ok restore
check original
[ ! -e "$BACKUP" ] || fail "the backup outlived the restore"

# ---------------------------------------------------------------- 4. killed while applied, restored by the core
set_flag "USB 10/100 LAN" needsAdmin false
expect_ok "apply 127.0.0.1 8083"
kill -9 "$DRIVER_PID"
wait "$DRIVER_PID" 2>/dev/null || true
DRIVER_PID=
check pointed 8083
[ -e "$BACKUP" ] || fail "no backup after the kill"

PORT=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="$WORK" TORMEL_SHIM_STATE="$STATE" TORMEL_HOME="$DATA" TORMEL_MOCK_TUNNEL=1 \
  TORMEL_API=http://127.0.0.1:9 TORMEL_LISTEN="127.0.0.1:$PORT" "$CORE" 2>"$WORK/core.log" &
CORE_PID=$!
core_wait "$CORE_PID" "$PORT"
grep -q "tormel-core (réel) sur http://127.0.0.1:$PORT" "$WORK/core.log" || fail "the core is not the real one"
n=$(grep -c "proxy système : restauration des réglages d'origine après une fermeture brutale$" "$WORK/core.log" || true)
[ "$n" = 1 ] || fail "restore log lines: $n"
check original
[ ! -e "$BACKUP" ] || fail "the backup outlived the core's restore"
! grep -q "restauration impossible" "$WORK/core.log" || fail "the core's restore failed"

kill -TERM "$CORE_PID"
wait "$CORE_PID" || fail "the core ended with status $?"
CORE_PID=

echo "PASS"
