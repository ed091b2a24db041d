#!/usr/bin/env bash
# Builds and runs every test: natively on Linux, then the Windows build under Wine.
# Usage: scripts/test.sh [linux|windows]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
targets=("$@")
((${#targets[@]})) || targets=(linux windows)
jobs=$(nproc)

bash scripts/install-deps.sh

# One X server for every window test, native and under Wine.
source scripts/xvfb.sh
start_xvfb

status=0
for t in "${targets[@]}"; do
  echo "=== $t: build"
  cmake --preset "$t" >/dev/null
  cmake --build --preset "$t" -j "$jobs"
  if [[ $t == windows ]]; then
    source scripts/wine-env.sh
    wine_prefix_ready
    wine_server_start
  fi
  echo "=== $t: test"
  ctest --preset "$t" -j "$jobs" || status=1
  if [[ $t == windows ]]; then wine_server_stop; fi
done
exit $status
