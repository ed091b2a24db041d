/*
 * Looks the main window up afresh on each call, by process and window class, then either reads its
 * caption, position and size or posts a close request without waiting for it to be handled.
 */
#include <windows.h>

#include "tests/e2e/win32/windows_of.h"
#include "tests/e2e/window.h"

namespace fp {

namespace {

HWND Find(TChildProcess& Process) { return FindProcessWindow(Process, L"TForm1"); }

}  // namespace

std::optional<TWindowInfo> FindMainWindow(TChildProcess& Process) {
  HWND Window = Find(Process);
  if (!Window) return std::nullopt;
  wchar_t Title[256] = {};
  GetWindowTextW(Window, Title, 256);
  char Utf8[512] = {};
  WideCharToMultiByte(CP_UTF8, 0, Title, -1, Utf8, sizeof Utf8, nullptr, nullptr);
  RECT Outer, Client;
  GetWindowRect(Window, &Outer);
  GetClientRect(Window, &Client);
  // Both conditions must hold: a window with an owner is reported as having no taskbar button even
  // if it carries WS_EX_APPWINDOW.
  bool Unowned = GetWindow(Window, GW_OWNER) == nullptr;
  bool AppWindow = (GetWindowLongW(Window, GWL_EXSTYLE) & WS_EX_APPWINDOW) != 0;
  return TWindowInfo{Utf8,
                     Outer.left,
                     Outer.top,
                     Client.right - Client.left,
                     Client.bottom - Client.top,
                     Unowned && AppWindow};
}

void CloseMainWindow(TChildProcess& Process) {
  if (HWND Window = Find(Process)) PostMessageW(Window, WM_CLOSE, 0, 0);
}

}  // namespace fp
