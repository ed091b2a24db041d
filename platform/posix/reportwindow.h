#pragma once
// The standard error report on an X display: a window of its own with the text wrapped and an
// OK button, marked as a dialog of the main window so that a window manager keeps it above
// that window and out of the task list. It is not modal: the main loop hands it the events of
// its windows, and hand-offs go on while it is open. Main thread only: it shares the main
// window's connection, which no other thread touches.

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <vector>

class TReportWindow {
 public:
  // Opens and maps the window over Owner, on Owner's connection.
  TReportWindow(Display* Connection, Window Owner, const std::string& Caption,
                const std::string& Text);
  ~TReportWindow();
  TReportWindow(const TReportWindow&) = delete;
  TReportWindow& operator=(const TReportWindow&) = delete;

  // Whether Event concerns one of this report's windows.
  bool Owns(const XEvent& Event) const;
  // Handles such an event; answers true once the user has dismissed the report (OK, Return,
  // Escape, or the window manager's close), after which the owner destroys it.
  bool Handle(const XEvent& Event);

  const std::string& Text() const { return text_; }
  Window Handle() const { return window_; }

 private:
  void DrawText();
  void DrawButton();

  Display* connection_;
  Window window_ = 0;
  Window button_ = 0;
  GC gc_ = nullptr;
  XFontStruct* font_ = nullptr;
  bool ownFont_ = false;
  Atom protocols_ = 0, deleteWindow_ = 0;
  std::string text_;
  std::vector<std::vector<XChar2b>> lines_;
  bool pressed_ = false;
};

// Splits Text into lines no wider than MaxWidth by Width: at the line breaks of the text (an
// empty paragraph stays an empty line), then between words, and inside a word (a path) only
// when it is wider than a line by itself. Width measures a run of characters.
std::vector<std::u32string> WrapText(const std::u32string& Text, int MaxWidth,
                                     const std::function<int(const std::u32string&)>& Width);

// Names the process and machine that own W (_NET_WM_PID, WM_CLIENT_MACHINE), so that a window
// manager or a test can tell which program a window belongs to.
void SetPidProperty(Display* Connection, Window W);

// The text of the report window on screen, empty when none is. Main thread; for tests.
std::string OpenReportText();
