#!/usr/bin/env bash
# Builds the release packages into build/packages: a tar.gz of the Linux build and a ZIP of the
# Windows build, each holding the stripped program, holdtext and the README. Lists each package
# and checks that the Windows executables need no DLL beyond the system's own.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

bash scripts/install-deps.sh

for p in linux-release windows-release; do
  echo "=== $p"
  cmake --workflow --preset "$p" >/dev/null
done

version=$(sed -n 's/^project(FileProcessor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tgz=build/packages/FileProcessor-$version-linux-$(uname -m).tar.gz
zip=build/packages/FileProcessor-$version-windows-x86.zip
echo "=== $tgz"
tar tzvf "$tgz"
echo "=== $zip"
unzip -l "$zip"

# A MinGW run-time DLL (libstdc++-6.dll, libgcc_s_dw2-1.dll, libwinpthread-1.dll) would mean the
# static link came undone; the program would then not start on a machine without MinGW.
status=0
for exe in FileProcessor.exe holdtext.exe; do
  dlls=$(unzip -p "$zip" "*/$exe" >build/packages/.check.exe &&
         i686-w64-mingw32-objdump -p build/packages/.check.exe | sed -n 's/^\s*DLL Name: //p' | sort -u)
  echo "$exe imports:" $dlls
  if grep -qiv -E '^(kernel32|user32|gdi32|advapi32|shell32|ole32|comctl32|ws2_32|msvcrt)\.dll$' <<<"$dlls"; then
    echo "$exe imports a DLL that is not part of Windows" >&2
    status=1
  fi
done
rm -f build/packages/.check.exe

# The Linux program must start where GTK is missing: only the window module may need it.
mkdir -p build/packages/.check
tar xzf "$tgz" -C build/packages/.check
exe=$(find build/packages/.check -name FileProcessor -type f)
module=$(find build/packages/.check -name FileProcessor-gtk.so -type f)
needed=$(objdump -p "$exe" | sed -n 's/^\s*NEEDED\s*//p' | sort -u)
echo "FileProcessor needs:" $needed
if grep -qiE 'gtk|gdk|glib|X11' <<<"$needed"; then
  echo "FileProcessor links a window library itself; it would not start without one" >&2
  status=1
fi
if [[ -z $module ]]; then
  echo "the package holds no FileProcessor-gtk.so beside the program" >&2
  status=1
fi
rm -rf build/packages/.check
exit $status
