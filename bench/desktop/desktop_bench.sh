#!/usr/bin/env bash
# Start to first paint, and memory after 60 s idle, of the desktop program showing the built interface,
# beside Debian's chromium showing the same files in app mode, in one run. Runs in a display of its own
# (desktop/tests/gui/run_gui.sh) with the simulated core on 127.0.0.1:47321.
#
#   desktop_bench.sh PROBE DESKTOP CORE WEB_DIR [ROUNDS]
set -euo pipefail
probe=$1 desktop=$2 core=$3 web=$4 rounds=${5:-5}
idle=${TORMEL_BENCH_IDLE:-60}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tests/e2e/support/ns.sh"
if [ -z "${TORMEL_BENCH_INNER:-}" ]; then
  exec env TORMEL_BENCH_INNER=1 bash "$here/../../desktop/tests/gui/run_gui.sh" bash "$0" "$@"
fi

dir=$(mktemp -d /tmp/tormel-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

TORMEL_MOCK=1 TORMEL_HOME="$dir/core" TORMEL_LISTEN=127.0.0.1:47321 "$core" 2>"$dir/core.log" &
pids+=($!)
python3 -m http.server 47400 --bind 127.0.0.1 --directory "$web" >/dev/null 2>&1 &
pids+=($!)
core_wait "${pids[0]}" 47321
wait_for "the web server" curl -fs -o /dev/null http://127.0.0.1:47400/

export TORMEL_MOCK=1 TORMEL_HOME="$dir/core"
# Each program runs in folders of its own (home, data and cache; chromium's profile inside), made anew
# for each launch: both start alike, and the ratio measures the programs, not what a launch left behind.
in_fresh_home() {
  local home=$1
  shift
  rm -rf "$home" && mkdir -p "$home"
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" "$@"
}
run_desktop() { in_fresh_home "$dir/home-desktop" "$probe" "Tormel VPN" "$1" "$desktop"; }
run_chromium() {
  # As root chromium needs --no-sandbox; --test-type keeps it from drawing a warning bar about it.
  in_fresh_home "$dir/home-chromium" "$probe" "" "$1" /usr/bin/chromium --no-sandbox --test-type \
    --user-data-dir="$dir/home-chromium/profile" --no-first-run \
    --no-default-browser-check --password-store=basic --window-size=440,760 --app=http://127.0.0.1:47400/index.html \
    2>/dev/null
}
value() { sed -n "s/.*$1=\([0-9-]*\).*/\1/p"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

echo "desktop: $desktop"
echo "interface: $web"
# Alternating rounds of start to first paint (the first of each warms the file cache and is dropped).
run_desktop 0 >/dev/null; run_chromium 0 >/dev/null
: >"$dir/ours"; : >"$dir/theirs"
for _ in $(seq "$rounds"); do
  run_desktop 0 | value start_ms >>"$dir/ours"
  run_chromium 0 | value start_ms >>"$dir/theirs"
done
ours=$(median <"$dir/ours") theirs=$(median <"$dir/theirs")
echo "start to first paint, median of $rounds: tormel-desktop $ours ms, chromium $theirs ms, ratio $(awk "BEGIN {printf \"%.2f\", $ours/$theirs}")"

# Memory of each program with all its processes after the idle time, both running side by side.
run_desktop "$idle" >"$dir/mem-ours" &
a=$!
run_chromium "$idle" >"$dir/mem-theirs" &
b=$!
wait $a $b
for who in ours theirs; do
  printf '%s: ' "$([ $who = ours ] && echo tormel-desktop || echo chromium)"
  cat "$dir/mem-$who"
done
pss_ours=$(value pss_kb <"$dir/mem-ours") pss_theirs=$(value pss_kb <"$dir/mem-theirs")
rss_ours=$(value rss_kb <"$dir/mem-ours") rss_theirs=$(value rss_kb <"$dir/mem-theirs")
echo "memory after ${idle} s idle: PSS ratio $(awk "BEGIN {printf \"%.2f\", $pss_ours/$pss_theirs}"), RSS ratio $(awk "BEGIN {printf \"%.2f\", $rss_ours/$rss_theirs}") (tormel-desktop / chromium)"
