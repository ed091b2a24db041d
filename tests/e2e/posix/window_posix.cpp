#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

#include "window.h"

namespace {

// Other tests' windows may vanish while the tree is walked; Xlib's default handler would end
// the test program for the resulting BadWindow.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The process a window names as its owner (_NET_WM_PID), 0 when it names none.
long OwnerProcess(Display* D, Window W) {
  Atom Type;
  int Format;
  unsigned long Items, After;
  unsigned char* Data = nullptr;
  long Pid = 0;
  if (XGetWindowProperty(D, W, XInternAtom(D, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &Type, &Format, &Items, &After, &Data) == Success &&
      Data) {
    if (Items == 1) Pid = *reinterpret_cast<long*>(Data);
    XFree(Data);
  }
  return Pid;
}

// The process's top-level window with the given UTF-8 title: not another test's program on
// the same display, nor one of its report windows, which carry the same title.
Window FindByTitle(Display* D, TChildProcess& Process, const std::string& Title,
                   std::string* Read) {
  XSetErrorHandler(IgnoreXError);
  Window Root = DefaultRootWindow(D), Parent, *Children = nullptr;
  unsigned Count = 0;
  Window Found = 0;
  if (!XQueryTree(D, Root, &Root, &Parent, &Children, &Count)) return 0;
  Atom NetName = XInternAtom(D, "_NET_WM_NAME", False);
  Atom Utf8 = XInternAtom(D, "UTF8_STRING", False);
  for (unsigned I = 0; I < Count && !Found; ++I) {
    Window Owner = 0;
    if (OwnerProcess(D, Children[I]) != static_cast<long>(Process.Id()) ||
        XGetTransientForHint(D, Children[I], &Owner))
      continue;
    Atom Type;
    int Format;
    unsigned long Items, After;
    unsigned char* Data = nullptr;
    if (XGetWindowProperty(D, Children[I], NetName, 0, 1024, False, Utf8, &Type, &Format, &Items,
                           &After, &Data) == Success &&
        Data) {
      std::string Name(reinterpret_cast<char*>(Data), Items);
      if (Name == Title) {
        Found = Children[I];
        *Read = Name;
      }
      XFree(Data);
    }
  }
  if (Children) XFree(Children);
  return Found;
}

}  // namespace

std::optional<TWindowInfo> FindMainWindow(TChildProcess& Process) {
  Display* D = XOpenDisplay(nullptr);
  if (!D) return std::nullopt;
  std::optional<TWindowInfo> Info;
  std::string Title;
  if (Window W = FindByTitle(D, Process, "File Processor", &Title)) {
    XWindowAttributes A;
    if (XGetWindowAttributes(D, W, &A) && A.map_state == IsViewable)
      Info = TWindowInfo{Title, A.x, A.y, A.width, A.height, true};
  }
  XCloseDisplay(D);
  return Info;
}

void CloseMainWindow(TChildProcess& Process) {
  Display* D = XOpenDisplay(nullptr);
  if (!D) return;
  std::string Title;
  if (Window W = FindByTitle(D, Process, "File Processor", &Title)) {
    XEvent E{};
    E.xclient.type = ClientMessage;
    E.xclient.window = W;
    E.xclient.message_type = XInternAtom(D, "WM_PROTOCOLS", False);
    E.xclient.format = 32;
    E.xclient.data.l[0] = static_cast<long>(XInternAtom(D, "WM_DELETE_WINDOW", False));
    E.xclient.data.l[1] = CurrentTime;
    XSendEvent(D, W, False, NoEventMask, &E);
    XFlush(D);
  }
  XCloseDisplay(D);
}
