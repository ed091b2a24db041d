#pragma once
// Finds a visible top-level window of another process by its window class.

#include <windows.h>

#include <string>

#include "support.h"

inline HWND FindProcessWindow(TChildProcess& Process, const wchar_t* Class) {
  struct TSearch {
    DWORD Process;
    const wchar_t* Class;
    HWND Found;
  } Search{static_cast<DWORD>(Process.Id()), Class, nullptr};
  EnumWindows(
      [](HWND Window, LPARAM Param) WINAPI -> BOOL {
        auto& S = *reinterpret_cast<TSearch*>(Param);
        DWORD Owner = 0;
        GetWindowThreadProcessId(Window, &Owner);
        wchar_t Name[64] = {};
        GetClassNameW(Window, Name, 64);
        if (Owner != S.Process || std::wstring(Name) != S.Class || !IsWindowVisible(Window))
          return TRUE;
        S.Found = Window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&Search));
  return Search.Found;
}
