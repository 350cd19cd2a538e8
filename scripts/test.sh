#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the suite, then the suite again under ASan+UBSan
# (the web interface's tests run once, in the first pass).
# TORMEL_SKIP_ASAN=1 skips the second pass (for quick local runs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

run_preset() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset default
if [ "${TORMEL_SKIP_ASAN:-0}" != 1 ]; then
  run_preset asan --label-exclude web
fi
