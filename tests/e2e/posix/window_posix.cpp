#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstring>

#include "tests/e2e/window.h"
#include "tests/support/posix/x11close.h"

namespace fp {

namespace {

// Other tests' windows may vanish while the tree is walked; Xlib's default handler would end
// the test program for the resulting BadWindow.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Whether Window belongs to the process Pid of this machine: _NET_WM_PID counts only together
// with WM_CLIENT_MACHINE, since a process number means nothing on another host.
bool OwnedBy(Display* D, Window W, unsigned long Pid) {
  Atom Type;
  int Format;
  unsigned long Items, After;
  unsigned char* Data = nullptr;
  bool Owned = false;
  if (XGetWindowProperty(D, W, XInternAtom(D, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &Type, &Format, &Items, &After, &Data) == Success &&
      Data) {
    // Format 32 arrives as longs, whatever the size of long.
    Owned = Items == 1 && *reinterpret_cast<const long*>(Data) == static_cast<long>(Pid);
    XFree(Data);
  }
  char Host[256] = {};
  XTextProperty Machine{};
  if (!Owned || gethostname(Host, sizeof Host - 1) != 0 || !XGetWMClientMachine(D, W, &Machine))
    return false;
  Owned = Machine.value && std::strcmp(reinterpret_cast<const char*>(Machine.value), Host) == 0;
  if (Machine.value) XFree(Machine.value);
  return Owned;
}

std::string TitleOf(Display* D, Window W) {
  Atom Type;
  int Format;
  unsigned long Items, After;
  unsigned char* Data = nullptr;
  std::string Title;
  if (XGetWindowProperty(D, W, XInternAtom(D, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(D, "UTF8_STRING", False), &Type, &Format, &Items, &After,
                         &Data) == Success &&
      Data) {
    Title.assign(reinterpret_cast<char*>(Data), Items);
    XFree(Data);
  }
  return Title;
}

// The main window of Process: another run's "File Processor" on the same display is not it,
// nor the process's own report window, which has the same title, nor the toolkit's windows
// that are never shown (its group leader).
Window FindOwn(Display* D, TChildProcess& Process) {
  XSetErrorHandler(IgnoreXError);
  Window Root = DefaultRootWindow(D), Parent, *Children = nullptr;
  unsigned Count = 0;
  Window Found = 0;
  if (!XQueryTree(D, Root, &Root, &Parent, &Children, &Count)) return 0;
  for (unsigned I = 0; I < Count && !Found; ++I) {
    Window Owner = 0;
    XWindowAttributes A;
    if (OwnedBy(D, Children[I], Process.Id()) && !XGetTransientForHint(D, Children[I], &Owner) &&
        XGetWindowAttributes(D, Children[I], &A) && A.map_state == IsViewable)
      Found = Children[I];
  }
  if (Children) XFree(Children);
  return Found;
}

}  // namespace

std::optional<TWindowInfo> FindMainWindow(TChildProcess& Process) {
  Display* D = XOpenDisplay(nullptr);
  if (!D) return std::nullopt;
  std::optional<TWindowInfo> Info;
  if (Window W = FindOwn(D, Process)) {
    XWindowAttributes A;
    if (XGetWindowAttributes(D, W, &A) && A.map_state == IsViewable)
      Info = TWindowInfo{TitleOf(D, W), A.x, A.y, A.width, A.height, true};
  }
  XCloseDisplay(D);
  return Info;
}

void CloseMainWindow(TChildProcess& Process) {
  Display* D = XOpenDisplay(nullptr);
  if (!D) return;
  if (Window W = FindOwn(D, Process)) SendWindowClose(D, W);
  XCloseDisplay(D);
}

}  // namespace fp
