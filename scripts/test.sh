#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the suite, then the suite again under ASan+UBSan
# (the web interface's tests run once, in the first pass). Ends with the time of each phase, also
# when one fails.
# TORMEL_SKIP_ASAN=1 skips the second pass (for quick local runs).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

times=()
# phase NAME COMMAND...: runs COMMAND and notes its time; its status is the command's.
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  local took=$((SECONDS - start))
  times+=("$(printf '%-14s %3dm%02ds%s' "$name" $((took / 60)) $((took % 60)) "$([ "$rc" = 0 ] || echo "  failed ($rc)")")")
  return "$rc"
}
report() {
  local rc=$? total=$SECONDS
  echo "--- time per phase"
  [ "${#times[@]}" = 0 ] || printf '  %s\n' "${times[@]}"
  printf '  %-14s %3dm%02ds\n' total $((total / 60)) $((total % 60))
  exit "$rc"
}
trap report EXIT

build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"; }

phase setup bash scripts/setup.sh
phase "build default" build default
phase "tests default" ctest --preset default -j "$jobs"
if [ "${TORMEL_SKIP_ASAN:-0}" != 1 ]; then
  phase "build asan" build asan
  phase "tests asan" ctest --preset asan -j "$jobs" --label-exclude web
fi
