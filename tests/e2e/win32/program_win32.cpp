#include <windows.h>

#include "tests/e2e/program.h"
#include "tests/e2e/win32/windows_of.h"

namespace fp {

void AskToClose(TChildProcess& Process) {
  // Dismiss any report first: a message box would otherwise own the close.
  while (TakeMessageBox(Process)) {
  }
  if (HWND Window = FindProcessWindow(Process, L"TForm1")) PostMessageW(Window, WM_CLOSE, 0, 0);
}

std::optional<std::string> TakeMessageBox(TChildProcess& Process) {
  HWND Box = FindProcessWindow(Process, L"#32770");
  if (!Box) return std::nullopt;
  std::wstring Wide = DialogText(Box);
  // A box still being built has no text yet; take it on a later look.
  if (Wide.empty()) return std::nullopt;
  PostMessageW(Box, WM_COMMAND, IDOK, 0);
  // Wait for it to go, so the same box is not taken twice.
  for (int I = 0; I < 3000 && IsWindow(Box); ++I) Sleep(10);
  int Size = WideCharToMultiByte(CP_UTF8, 0, Wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string Utf8(static_cast<std::size_t>(Size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Wide.c_str(), -1, Utf8.data(), Size, nullptr, nullptr);
  Utf8.resize(static_cast<std::size_t>(Size > 0 ? Size - 1 : 0));
  return Utf8;
}

std::string WhereItWaits(TChildProcess&) { return "where it waits is not shown on Windows"; }

}  // namespace fp
