# Sourced: a quiet Wine with a prefix of the project's own, under build/.
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$PWD/build/wine-prefix}"
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine makes file names in the locale's character set: without UTF-8 (no LANG at all, say) a
# name such as "Grüße.txt" cannot be made.
[[ $(locale charmap 2>/dev/null) == UTF-8 ]] || export LC_ALL=C.UTF-8

wine_prefix_ready() {
  if [[ ! -f $WINEPREFIX/.fp-ready ]]; then
    echo "=== creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null
    wineserver -w
    # Without a window manager, closing a managed window waits for one.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 </dev/null
    # Without these, captions and message boxes draw as garbage.
    cp /usr/share/wine/fonts/marlett.ttf /usr/share/wine/fonts/tahoma*.ttf \
       "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    wineserver -w
    touch "$WINEPREFIX/.fp-ready"
  fi
}

# A persistent, warmed server keeps helper processes off ctest's output pipe.
wine_server_start() {
  # Answers non-zero when a server for this prefix already runs, which serves as well.
  wineserver -p 2>/dev/null || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# Whether a program started now can open its window: the one test that opens a window in its
# own process, run on its own.
wine_window_opens() {
  timeout 120 wine build/windows/platform_tests.exe --gtest_filter='FormsTest.*' \
    </dev/null >/dev/null 2>&1
}

wine_server_stop() {
  wineserver -k 2>/dev/null || true
}
