#!/usr/bin/env bash
# Builds the Linux program and starts it in FOLDER (default: ./inbox), which it then watches:
# the program and the holdtext reader are copied there, since the program collects the
# "*.txt" files of the folder that holds its executable.
set -euo pipefail
# Resolved before the change of directory: a relative FOLDER names one under the caller's.
folder=$(realpath -m "${1:-inbox}")
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh linux
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target FileProcessor holdtext

mkdir -p "$folder"
cp build/linux/FileProcessor build/linux/holdtext "$folder/"
# The window module goes beside the program, which loads it when there is a display.
if [[ -e build/linux/FileProcessor-gtk.so ]]; then cp build/linux/FileProcessor-gtk.so "$folder/"; fi
echo "File Processor is watching $folder; save text files there. Close its window (or press Ctrl+C) to stop."
exec "$folder/FileProcessor"
