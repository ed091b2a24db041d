#!/usr/bin/env bash
# Installs, with apt-get, whatever the builds and tests need and this machine lacks.
# A machine that already has everything pays only for the dpkg queries.
# Usage: install-deps.sh [linux]   (linux: only what the native program needs to build and run)
set -euo pipefail

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)

need=()
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || need+=("$1"); }

# GTK 3 for the window module (the program itself builds and runs without it, windowless).
for p in cmake g++ make pkg-config libgtk-3-dev; do want "$p"; done
i386_added=0
if [[ ${1:-all} != linux ]]; then
  # libx11-dev: the window tests look at the display themselves; a CJK font: they check that
  # every character of a report is drawn.
  for p in googletest libgtest-dev libx11-dev fonts-wqy-microhei xvfb x11-utils xdotool g++-mingw-w64-i686 \
           binutils-mingw-w64-i686 wine wine64 fonts-wine zip unzip attr clang libclang-rt-dev clang-format; do
    want "$p"
  done
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
    i386_added=1
  fi
  want wine32:i386
fi

export DEBIAN_FRONTEND=noninteractive
if ((${#need[@]})); then
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
elif ((i386_added)); then
  "${as_root[@]}" apt-get update -qq
fi
