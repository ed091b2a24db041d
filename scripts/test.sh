#!/usr/bin/env bash
# Builds and runs every test: natively on Linux (GCC, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, then the threaded tests under ThreadSanitizer), built with clang,
# and the Windows build under Wine. Each target is a preset of CMakePresets.json.
# Usage: scripts/test.sh [linux|linux-asan|linux-tsan|linux-clang|windows|fuzz]...
#        (default: all of them, as CI runs them)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
targets=("$@")
((${#targets[@]})) || targets=(linux linux-asan linux-tsan linux-clang windows fuzz)
# FP_JOBS: fewer parallel jobs than processors, on a machine shared with others.
jobs=${FP_JOBS:-$(nproc)}

bash scripts/install-deps.sh

# One X server for every window test, native and under Wine.
source scripts/xvfb.sh
start_xvfb

# When the X server or Wine's desktop has gone, every window test fails at once, for that one
# reason. display_works says which part still works, each by trying it: the server by a client,
# a window by a new program that opens one; restart_display starts them anew.
window_opens() {
  if [[ $1 == windows ]]; then
    wine_window_opens
  else
    timeout 120 "build/$1/e2e_tests" --gtest_filter='ShellTest.TheWindowOpens*' \
      </dev/null >/dev/null 2>&1
  fi
}

display_works() {
  local x=no window=no
  if x_answers; then
    x=yes
    if window_opens "$1"; then window=yes; fi
  fi
  echo "=== $1: the X server on $DISPLAY answers: $x; a new program opens a window: $window"
  [[ $window == yes ]]
}

restart_display() {
  if [[ $1 == windows ]]; then wine_server_stop; fi
  kill "$XVFB_PID" 2>/dev/null || true
  start_xvfb
  if [[ $1 == windows ]]; then
    wine_server_start
    wine_window_opens || true
  fi
}

status=0
for t in "${targets[@]}"; do
  if [[ $t == fuzz ]]; then
    # The fuzz targets for a bounded time (scripts/fuzz.sh), after the suites.
    bash scripts/fuzz.sh || status=1
    continue
  fi
  echo "=== $t: build"
  cmake --preset "$t" >/dev/null
  cmake --build --preset "$t" -j "$jobs"
  if [[ $t == windows ]]; then
    source scripts/wine-env.sh
    wine_prefix_ready
    wine_server_start
    # Wine's desktop starts with the first program that opens a window; window tests that
    # start together on a fresh server can race it and get no window at all. One opens first.
    wine_window_opens || wine_window_opens || true
  fi
  echo "=== $t: test"
  if ! ctest --preset "$t" -j "$jobs"; then
    if display_works "$t"; then
      status=1
    else
      # A fault of ours fails again; only the tests the broken display failed can pass now.
      echo "=== $t: the display had broken; started anew, the failed tests run again"
      restart_display "$t"
      ctest --preset "$t" --rerun-failed -j "$jobs" || status=1
    fi
  fi
  if [[ $t == windows ]]; then wine_server_stop; fi
done

exit $status
