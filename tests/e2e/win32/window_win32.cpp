#include <windows.h>

#include "window.h"

namespace {

struct TSearch {
  DWORD Process;
  HWND Found;
};

BOOL CALLBACK MatchWindow(HWND Window, LPARAM Param) {
  auto& Search = *reinterpret_cast<TSearch*>(Param);
  DWORD Owner = 0;
  GetWindowThreadProcessId(Window, &Owner);
  wchar_t Class[64] = {};
  GetClassNameW(Window, Class, 64);
  if (Owner == Search.Process && std::wstring(Class) == L"TForm1" && IsWindowVisible(Window)) {
    Search.Found = Window;
    return FALSE;
  }
  return TRUE;
}

HWND Find(TChildProcess& Process) {
  TSearch Search{static_cast<DWORD>(Process.Id()), nullptr};
  EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&Search));
  return Search.Found;
}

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
  bool Unowned = GetWindow(Window, GW_OWNER) == nullptr;
  bool AppWindow = (GetWindowLongW(Window, GWL_EXSTYLE) & WS_EX_APPWINDOW) != 0;
  return TWindowInfo{Utf8, Outer.left, Outer.top, Client.right - Client.left,
                     Client.bottom - Client.top, Unowned && AppWindow};
}

void CloseMainWindow(TChildProcess& Process) {
  if (HWND Window = Find(Process)) PostMessageW(Window, WM_CLOSE, 0, 0);
}
