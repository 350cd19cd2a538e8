#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the suite, then the suite again under ASan+UBSan.
# TORMEL_SKIP_ASAN=1 skips the second pass (for quick local runs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

run_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

run_preset default
if [ "${TORMEL_SKIP_ASAN:-0}" != 1 ]; then
  run_preset asan
fi
