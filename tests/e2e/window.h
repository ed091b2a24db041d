#pragma once
// The program's main window as another program sees it.

#include <optional>
#include <string>

#include "tests/support/support.h"

namespace fp {

struct TWindowInfo {
  std::string Title;  // UTF-8 (_NET_WM_NAME on X11)
  int Left = 0, Top = 0;
  int ClientWidth = 0, ClientHeight = 0;
  bool OwnsTaskbarButton = false;  // Windows: unowned, shown in the taskbar
};

// The main window of Process, once it is on screen.
std::optional<TWindowInfo> FindMainWindow(TChildProcess& Process);
// Closes it the way a window manager does when the user clicks the close box.
void CloseMainWindow(TChildProcess& Process);

}  // namespace fp
