#!/usr/bin/env bash
# Power-cut replay of the real program (as root: the states run in mount namespaces of their
# own). Not a test and not part of the build: it prints figures.
#   bench/powercut_replay/run.sh BUILD_DIR OUT_DIR [replay.py options]
# BUILD_DIR holds FileProcessor and holdtext (build/linux); OUT_DIR gets the logs, each state's
# files (states/WORKLOAD/N), the results per state and summary.json.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$2
shift 2
mkdir -p "$out"
out=$(cd "$out" && pwd)
cc -O2 -shared -fPIC -Wall -Wextra -Wno-format-truncation -o "$out/recorder.so" "$here/recorder.c" -ldl -lpthread
exec python3 "$here/replay.py" --build "$build" --recorder "$out/recorder.so" --out "$out" "$@"
