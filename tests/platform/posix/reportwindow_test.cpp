// The report window on an X display, driven from a connection of the test's own as a window
// manager and a user would: one window at a time, a dialog of the main window, later reports
// folded into the next, hand-offs served while it is open, and closing the main window takes
// it along. The wrapping of its text is a table of its own.

// GoogleTest comes before Xlib, whose macros (None, Bool, Status) would break its
// declarations; clang-format would otherwise sort Xlib first.
// clang-format off
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include "platform/posix/reportwindow.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/forms.h"
#include "platform/report.h"
#include "platform/thread.h"
#include "tests/support/lambdathread.h"
#include "tests/support/posix/x11close.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

TEST(ReportWindowTextTest, LinesBreakAtLineBreaksThenBetweenWordsThenInsideALongWord) {
  struct TCase {
    const char32_t* Text;
    std::vector<std::u32string> Lines;
  };
  // Ten characters a line, each one wide.
  const std::vector<TCase> Cases = {
      {U"", {U""}},
      {U"short", {U"short"}},
      {U"exactly 10", {U"exactly 10"}},
      {U"one two three four", {U"one two", U"three four"}},
      {U"first\n\nsecond", {U"first", U"", U"second"}},
      {U"/a/very/long/path", {U"/a/very/lo", U"ng/path"}},
      {U"see /a/very/long/path now", {U"see", U"/a/very/lo", U"ng/path", U"now"}},
  };
  for (std::size_t I = 0; I < Cases.size(); ++I) {
    const auto Lines = WrapText(
        Cases[I].Text, 10, [](const std::u32string& Run) { return static_cast<int>(Run.size()); });
    EXPECT_EQ(Lines, Cases[I].Lines) << "case " << I;
  }
}

constexpr char MainCaption[] = "File Processor report test";

class TPlainForm : public TForm {
 public:
  TPlainForm() {
    Caption = L"File Processor report test";
    ClientWidth = 300;
    ClientHeight = 150;
  }
  bool Closed = false;

 protected:
  void FormClose() override { Closed = true; }
};

std::exception_ptr Error(const std::string& Text) {
  return std::make_exception_ptr(std::runtime_error(Text));
}

// Windows of other tests may vanish while the tree is walked.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

std::string Utf8Property(Display* D, Window W, const char* Name) {
  Atom Type;
  int Format;
  unsigned long Items, After;
  unsigned char* Data = nullptr;
  std::string Value;
  if (XGetWindowProperty(D, W, XInternAtom(D, Name, False), 0, 1024, False,
                         XInternAtom(D, "UTF8_STRING", False), &Type, &Format, &Items, &After,
                         &Data) == Success &&
      Data) {
    Value.assign(reinterpret_cast<char*>(Data), Items);
    XFree(Data);
  }
  return Value;
}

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

// This process's top-level windows on screen; other tests may have theirs on the display.
std::vector<Window> TopLevelWindows(Display* D) {
  Window Root, Parent, *Children = nullptr;
  unsigned Count = 0;
  std::vector<Window> Found;
  if (XQueryTree(D, DefaultRootWindow(D), &Root, &Parent, &Children, &Count)) {
    for (unsigned I = 0; I < Count; ++I) {
      XWindowAttributes A;
      if (XGetWindowAttributes(D, Children[I], &A) && A.map_state == IsViewable &&
          OwnerProcess(D, Children[I]) == static_cast<long>(getpid()))
        Found.push_back(Children[I]);
    }
  }
  if (Children) XFree(Children);
  return Found;
}

Window MainWindowOnScreen(Display* D) {
  for (Window W : TopLevelWindows(D))
    if (Utf8Property(D, W, "_NET_WM_NAME") == MainCaption) return W;
  return 0;
}

// The windows on screen that name Main as the window they belong to.
std::vector<Window> ReportWindows(Display* D, Window Main) {
  std::vector<Window> Found;
  for (Window W : TopLevelWindows(D)) {
    Window Owner = 0;
    if (XGetTransientForHint(D, W, &Owner) && Owner == Main) Found.push_back(W);
  }
  return Found;
}

// A click on the report's one child window, its OK button.
bool ClickOk(Display* D, Window Report) {
  Window Root, Parent, *Children = nullptr;
  unsigned Count = 0;
  if (!XQueryTree(D, Report, &Root, &Parent, &Children, &Count) || Count != 1) {
    if (Children) XFree(Children);
    return false;
  }
  const Window Button = Children[0];
  XFree(Children);
  for (const int Type : {ButtonPress, ButtonRelease}) {
    XEvent E{};
    E.xbutton.type = Type;
    E.xbutton.window = Button;
    E.xbutton.root = Root;
    E.xbutton.button = Button1;
    E.xbutton.x = E.xbutton.y = 5;
    E.xbutton.same_screen = True;
    XSendEvent(D, Button, False, NoEventMask, &E);
  }
  XFlush(D);
  return true;
}

Atom WindowType(Display* D, Window W) {
  Atom Type;
  int Format;
  unsigned long Items, After;
  unsigned char* Data = nullptr;
  Atom Value = 0;
  if (XGetWindowProperty(D, W, XInternAtom(D, "_NET_WM_WINDOW_TYPE", False), 0, 1, False, XA_ATOM,
                         &Type, &Format, &Items, &After, &Data) == Success &&
      Data) {
    if (Items == 1) Value = *reinterpret_cast<Atom*>(Data);
    XFree(Data);
  }
  return Value;
}

bool HasDeleteProtocol(Display* D, Window W) {
  Atom* Protocols = nullptr;
  int Count = 0;
  bool Found = false;
  if (XGetWMProtocols(D, W, &Protocols, &Count)) {
    for (int I = 0; I < Count; ++I)
      Found = Found || Protocols[I] == XInternAtom(D, "WM_DELETE_WINDOW", False);
    XFree(Protocols);
  }
  return Found;
}

std::string ShownText() {
  std::string Text;
  TLambdaThread::Synchronize([&] { Text = OpenReportText(); });
  return Text;
}

// The X connection of the test, playing the window manager and the user.
class ReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two connections on two threads; the first Xlib call of the process.
    XInitThreads();
    Driver = XOpenDisplay(nullptr);
    if (!Driver) GTEST_SKIP() << "no X display to open the windows on";
    XSetErrorHandler(IgnoreXError);
  }
  void TearDown() override {
    if (Driver) XCloseDisplay(Driver);
    Application = nullptr;
  }
  Display* Driver = nullptr;
};

TEST_F(ReportWindowTest, OneAtATimeFoldedNeverHoldsUpAHandOffAndGoesWithTheMainWindow) {
  TPlainForm* Form = nullptr;
  std::atomic<bool> Stored{false};
  const std::string LongPath =
      "Cannot open file /home/someone/a/folder/far/down/the/tree/with/a/long/name/notes.txt";

  TLambdaThread User([&](TLambdaThread& Self) {
    // Whatever fails, the main window closes and the test ends.
    struct TCloseAtEnd {
      TPlainForm*& Form;
      ~TCloseAtEnd() { Form->Close(); }
    } CloseAtEnd{Form};
    Display* D = Driver;
    Window Main = 0;
    ASSERT_TRUE(WaitUntil([&] { return (Main = MainWindowOnScreen(D)) != 0; }, 60s));
    std::vector<Window> Shown;
    ASSERT_TRUE(WaitUntil([&] { return (Shown = ReportWindows(D, Main)).size() == 1; }, 60s));
    const Window First = Shown[0];
    EXPECT_EQ(Utf8Property(D, First, "_NET_WM_NAME"), "File Processor");
    EXPECT_EQ(WindowType(D, First), XInternAtom(D, "_NET_WM_WINDOW_TYPE_DIALOG", False));
    EXPECT_TRUE(HasDeleteProtocol(D, First));
    EXPECT_EQ(ShownText(), "Cannot open file w.txt");
    XWindowAttributes FirstSize;
    ASSERT_TRUE(XGetWindowAttributes(D, First, &FirstSize));

    // Reports and a hand-off while it is open: the hand-off returning is the proof that it
    // does not wait for the user.
    ShowException(Error("Cannot open file x.txt"));
    ShowException(Error("Cannot open file y.txt"));
    Self.Synchronize([&] { Stored = true; });
    ShowException(Error("Cannot open file x.txt"));
    ShowException(Error(LongPath));
    // Queued behind the reports' own showing, so that has run by now.
    EXPECT_EQ(ShownText(), "Cannot open file w.txt") << "a later report replaced the open one";
    EXPECT_EQ(ReportWindows(D, Main).size(), 1u) << "a second report window opened";

    // The window manager's close; the waiting reports come next, folded into one window.
    SendWindowClose(D, First);
    const std::string Folded = "Cannot open file x.txt\n\nCannot open file y.txt\n\n" + LongPath;
    EXPECT_TRUE(WaitUntil([&] { return ShownText() == Folded; }, 60s)) << ShownText();
    ASSERT_TRUE(WaitUntil(
        [&] {
          Shown = ReportWindows(D, Main);
          return Shown.size() == 1 && Shown[0] != First;
        },
        60s));
    XWindowAttributes FoldedSize;
    ASSERT_TRUE(XGetWindowAttributes(D, Shown[0], &FoldedSize));
    EXPECT_GT(FoldedSize.height, FirstSize.height) << "the folded reports share too few lines";
    EXPECT_LT(FoldedSize.width, 520) << "the long line was not wrapped";

    ASSERT_TRUE(ClickOk(D, Shown[0]));
    EXPECT_TRUE(WaitUntil([&] { return ReportWindows(D, Main).empty(); }, 60s))
        << "OK did not close it";
    EXPECT_EQ(ShownText(), "");

    // Closing the main window with a report open takes the report along.
    ShowException(Error("Cannot open file v.txt"));
    EXPECT_TRUE(WaitUntil([&] { return ReportWindows(D, Main).size() == 1; }, 60s));
  });

  TApplication App;
  Application = &App;
  App.Initialize();
  App.CreateForm(Form);
  ShowException(Error("Cannot open file w.txt"));
  User.Start();
  App.Run();  // returns once the window has closed
  User.WaitFor();

  EXPECT_TRUE(Form->Closed);
  EXPECT_TRUE(Stored.load());
  EXPECT_EQ(OpenReportText(), "");
  XSync(Driver, False);
  for (Window W : TopLevelWindows(Driver))
    EXPECT_NE(Utf8Property(Driver, W, "_NET_WM_NAME"), "File Processor")
        << "a report window outlived the main window";
  // Nobody would see a window now: the report goes to standard error only.
  ShowException(Error("Cannot open file after.txt"));
  CheckSynchronize();
  EXPECT_EQ(OpenReportText(), "");
}

TEST_F(ReportWindowTest, AReportWaitedOnReturnsOnceDismissedOrWhenTheMainWindowCloses) {
  struct TCase {
    const char* Name;
    bool CloseMainWindow;
  };
  for (const TCase Case : {TCase{"dismissed with OK", false}, TCase{"main window closed", true}}) {
    SCOPED_TRACE(Case.Name);
    TPlainForm* Form = nullptr;
    TLambdaThread User([&](TLambdaThread&) {
      Display* D = Driver;
      Window Main = 0;
      std::vector<Window> Shown;
      const bool Up = WaitUntil(
          [&] {
            Main = MainWindowOnScreen(D);
            return Main && (Shown = ReportWindows(D, Main)).size() == 1;
          },
          60s);
      EXPECT_TRUE(Up) << "the report waited on never showed";
      if (!Up) return Form->Close();
      if (Case.CloseMainWindow) {
        SendWindowClose(D, Main);
      } else {
        EXPECT_TRUE(ClickOk(D, Shown[0]));
      }
    });
    TApplication App;
    Application = &App;
    App.Initialize();
    App.CreateForm(Form);
    User.Start();
    ShowExceptionAndWait(Error("Another File Processor is already watching"));
    // A close of the main window leaves the report to go with it.
    if (!Case.CloseMainWindow) {
      EXPECT_EQ(OpenReportText(), "");
    }
    User.WaitFor();
    // A close that came during the wait is taken at once; otherwise this one ends the loop.
    if (!Case.CloseMainWindow) Form->Close();
    App.Run();
    EXPECT_TRUE(Form->Closed);
  }
}

}  // namespace
