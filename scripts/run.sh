#!/usr/bin/env bash
# The main job: builds everything, then runs the simulated core on 127.0.0.1:47321 with the desktop
# window beside it. Quitting from the window's tray menu ends the window only; Ctrl-C ends the core.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
export TORMEL_MOCK=1
# The page's content security policy lets it reach the core on this port only.
export TORMEL_LISTEN=127.0.0.1:47321
core=build/default/core/cmd/tormel-core/tormel-core
desktop=build/default/desktop/tormel-desktop

"$core" &
core_pid=$!
trap 'kill "$core_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://$TORMEL_LISTEN/health" 2>/dev/null && break
  kill -0 "$core_pid" 2>/dev/null || exit 1
  sleep 0.1
done
echo "tormel-core simulé sur http://$TORMEL_LISTEN (Ctrl-C pour arrêter)"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "pas d'affichage : la fenêtre ne s'ouvre pas, le cœur simulé continue sur http://$TORMEL_LISTEN"
elif [ ! -x "$desktop" ]; then
  echo "tormel-desktop n'est pas construit (interface web absente), le cœur simulé continue"
else
  "$desktop" || true
  echo "fenêtre fermée, le cœur simulé continue sur http://$TORMEL_LISTEN (Ctrl-C pour arrêter)"
fi
wait "$core_pid"
