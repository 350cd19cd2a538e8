#!/usr/bin/env bash
# The main job: builds the core and runs it simulated on 127.0.0.1:47321.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tormel-core
export TORMEL_MOCK=1
export TORMEL_LISTEN="${TORMEL_LISTEN:-127.0.0.1:47321}"
echo "tormel-core simulé sur http://$TORMEL_LISTEN (Ctrl-C pour arrêter)"
exec build/default/core/cmd/tormel-core/tormel-core
