#pragma once
// The close request a window manager sends when the user closes a window, for the window tests
// on Linux.

#include <X11/Xlib.h>

namespace fp {

// Sends W what the close button of its frame sends (a WM_PROTOCOLS client message naming
// WM_DELETE_WINDOW) and flushes it, so that it is on its way when this returns.
inline void SendWindowClose(Display* D, Window W) {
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

}  // namespace fp
