#!/usr/bin/env bash
# Builds the fuzz targets (the linux-fuzz preset: clang, libFuzzer, ASan and UBSan) and runs
# each for a bounded time, keeping what each one learnt in build/fuzz-corpus/<target>, so that
# later runs go on from there. Fails when a target finds a crash, a leak or undefined behaviour;
# the input that did it is left in build/fuzz-crashes/.
#   scripts/fuzz.sh [SECONDS PER TARGET]   (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-8}
targets=(archive_read_fuzz archive_roundtrip_fuzz archive_salvage_fuzz pathbytes_fuzz)

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing; scripts/install-deps.sh installs it" >&2
  exit 2
fi
cmake --preset linux-fuzz >/dev/null
# Only the targets and the format library under them: nothing else needs building.
cmake --build --preset linux-fuzz -j "${FP_JOBS:-8}" --target "${targets[@]}"

mkdir -p build/fuzz-crashes
status=0
for target in "${targets[@]}"; do
  corpus=build/fuzz-corpus/$target
  mkdir -p "$corpus"
  echo "=== fuzz: $target for ${seconds} s"
  if ! "build/linux-fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix=build/fuzz-crashes/"$target"- "$corpus" \
      >build/fuzz-crashes/"$target".log 2>&1; then
    echo "fuzz: $target failed; see build/fuzz-crashes/$target.log" >&2
    tail -n 30 build/fuzz-crashes/"$target".log >&2
    status=1
  fi
done
exit $status
