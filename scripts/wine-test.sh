#!/usr/bin/env bash
# Runs a Windows test program under Wine, for ctest and test discovery. Under load Wine itself
# now and then dies of SIGSEGV as a process ends, after the program has printed its whole
# result: seen in programs that start no thread and do next to nothing, any of them, never twice
# in a row. Such a run is made once more and the second answer counts; every other outcome,
# including a crash before the result, counts as it stands.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" | tee "$out"
status=${PIPESTATUS[0]}
if ((status == 128 + 11)) && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
  echo "=== Wine died of SIGSEGV after the program's result; running it once more"
  # Not exec: the shell must live on to remove the first run's output.
  wine "$@"
  status=$?
fi
exit "$status"
