#pragma once
// Finds, or counts, the visible top-level windows of another process by their window class.

#include <windows.h>

#include <string>

#include "tests/support/support.h"

namespace fp {

inline HWND FindProcessWindow(TChildProcess& Process, const wchar_t* Class, int* Count = nullptr) {
  struct TSearch {
    DWORD Process;
    const wchar_t* Class;
    HWND Found;
    int* Count;
  } Search{static_cast<DWORD>(Process.Id()), Class, nullptr, Count};
  if (Count) *Count = 0;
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
        if (!S.Count) return FALSE;
        ++*S.Count;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&Search));
  return Search.Found;
}

inline int CountProcessWindows(TChildProcess& Process, const wchar_t* Class) {
  int Count = 0;
  FindProcessWindow(Process, Class, &Count);
  return Count;
}

// The text of a dialog such as a message box: its static texts. Their control ids differ
// between Windows and Wine.
inline std::wstring DialogText(HWND Box) {
  std::wstring Wide;
  EnumChildWindows(
      Box,
      [](HWND Child, LPARAM Param) WINAPI -> BOOL {
        wchar_t Class[32] = {}, Text[2048] = {};
        GetClassNameW(Child, Class, 32);
        if (std::wstring(Class) == L"Static" && GetWindowTextW(Child, Text, 2048) > 0)
          *reinterpret_cast<std::wstring*>(Param) += Text;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&Wide));
  return Wide;
}

}  // namespace fp
