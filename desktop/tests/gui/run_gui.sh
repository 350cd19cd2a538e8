#!/usr/bin/env bash
# Runs a window test in surroundings of its own: a network namespace (so that the simulated core can
# listen on the one port the page's policy allows), a mount namespace, a home and runtime folder of
# its own, a session bus and an Xvfb display.
set -euo pipefail
. "$(dirname "$0")/../../../tests/e2e/support/ns.sh"
case "${1:-}" in
  --in-namespace)
    dir=$2
    shift 2
    ip link set lo up
    # Xvfb takes display :0 in every network namespace, so its socket and compiled keymap would be
    # shared with the runs beside this one, and so would the accessibility bus (under the runtime
    # folder, else under the home's cache) and what the session's services write under the home.
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
    mount -t tmpfs tmpfs /var/lib/xkb
    export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime
    mkdir -m 700 "$HOME" "$XDG_RUNTIME_DIR"
    exec dbus-run-session -- bash "$0" --in-session "$dir" "$@"
    ;;
  --in-session)
    dir=$2
    shift 2
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null' EXIT
    # Xvfb names its display once it accepts clients; the wait ends then, or when Xvfb ends.
    settled() { [ -s "$dir/display" ] || ! kill -0 $xvfb 2>/dev/null; }
    within 30 settled || true
    [ -s "$dir/display" ] || { echo "Xvfb did not start:"; cat "$dir/xvfb.log"; exit 1; }
    export DISPLAY=":$(tr -d '\n' <"$dir/display")" NO_AT_BRIDGE=1
    "$@"
    ;;
  *)
    mkdir -p -m 1777 /tmp/.X11-unix
    dir=$(mktemp -d /tmp/tormel-gui-XXXXXX)
    trap 'rm -rf "$dir"' EXIT
    unshare --net --mount --propagation private -- bash "$0" --in-namespace "$dir" "$@"
    ;;
esac
