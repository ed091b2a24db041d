// The report dialog on a display, driven as a window manager and a user would: one dialog at a
// time, a dialog of the main window, later reports folded into the next, which lists every
// one of them, hand-offs served while it is open, OK, Escape and the close box each dismiss it,
// names drawn in the desktop's fonts (CJK included) with controls escaped, and closing the main
// window takes it along.

// GoogleTest comes before Xlib, whose macros (None, Bool, Status) would break its
// declarations; clang-format would otherwise sort Xlib first.
// clang-format off
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/forms.h"
#include "platform/posix/gtkview.h"
#include "platform/report.h"
#include "platform/thread.h"
#include "tests/support/lambdathread.h"
#include "tests/support/posix/x11close.h"
#include "tests/support/support.h"

namespace fp {

using namespace std::chrono_literals;

namespace {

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

// The widths of the icons a window offers the desktop (_NET_WM_ICON: width, height, pixels...).
std::vector<long> IconWidths(Display* D, Window W) {
  Atom Type;
  int Format;
  unsigned long Items, After;
  unsigned char* Data = nullptr;
  std::vector<long> Widths;
  if (XGetWindowProperty(D, W, XInternAtom(D, "_NET_WM_ICON", False), 0, 1 << 24, False,
                         XA_CARDINAL, &Type, &Format, &Items, &After, &Data) == Success &&
      Data) {
    // Format 32 arrives as longs, whatever the size of long.
    const long* Values = reinterpret_cast<const long*>(Data);
    for (unsigned long At = 0; At + 2 <= Items; At += 2 + Values[At] * Values[At + 1])
      Widths.push_back(Values[At]);
    XFree(Data);
  }
  return Widths;
}

using TTexts = std::vector<std::string>;

// What the dialog shows, read back from its labels on the main thread.
TTexts ShownTexts() {
  TTexts Texts;
  TLambdaThread::Synchronize([&] { Texts = OpenReportTexts(); });
  return Texts;
}

void Act(TGtkReportAction Action) {
  TLambdaThread::Synchronize([&] { ActOnOpenReport(Action); });
}

// The X connection of the test, playing the window manager.
class ReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two connections on two threads: the toolkit's and this one.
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

TEST_F(ReportWindowTest, OneAtATimeFoldedListedWholeNeverHoldsUpAHandOffAndGoesWithTheMainWindow) {
  TPlainForm* Form = nullptr;
  std::atomic<bool> Stored{false};
  TTexts Ten;
  for (int I = 1; I <= 10; ++I) Ten.push_back("Cannot open file " + std::to_string(I) + ".txt");

  TLambdaThread User([&](TLambdaThread& Self) {
    // Whatever fails, the main window closes and the test ends.
    struct TCloseAtEnd {
      TPlainForm*& Form;
      ~TCloseAtEnd() { Form->Close(); }
    } CloseAtEnd{Form};
    Display* D = Driver;
    Window Main = 0;
    ASSERT_TRUE(WaitUntil([&] { return (Main = MainWindowOnScreen(D)) != 0; }, 60s));
    // The program's own icon, every size of it, so that a scaled desktop has one that fits.
    EXPECT_EQ(IconWidths(D, Main), (std::vector<long>{16, 32, 48, 256}));
    std::vector<Window> Shown;
    ASSERT_TRUE(WaitUntil([&] { return (Shown = ReportWindows(D, Main)).size() == 1; }, 60s));
    const Window First = Shown[0];
    EXPECT_EQ(Utf8Property(D, First, "_NET_WM_NAME"), "File Processor");
    EXPECT_EQ(WindowType(D, First), XInternAtom(D, "_NET_WM_WINDOW_TYPE_DIALOG", False));
    EXPECT_TRUE(HasDeleteProtocol(D, First));
    EXPECT_EQ(ShownTexts(), TTexts{"Cannot open file w.txt"});

    // Ten reports and a hand-off while it is open: the hand-off returning is the proof that it
    // does not wait for the user.
    for (std::size_t I = 0; I < Ten.size(); ++I) {
      ShowException(Error(Ten[I]));
      if (I == 3) Self.Synchronize([&] { Stored = true; });
    }
    ShowException(Error(Ten[0]));  // waiting already: folded into the one
    // Queued behind the reports' own showing, so that has run by now.
    EXPECT_EQ(ShownTexts(), TTexts{"Cannot open file w.txt"}) << "a later report replaced it";
    EXPECT_EQ(ReportWindows(D, Main).size(), 1u) << "a second report window opened";

    // The window manager's close; the waiting reports come next, every one of them listed.
    SendWindowClose(D, First);
    EXPECT_TRUE(WaitUntil([&] { return ShownTexts() == Ten; }, 60s)) << ShownTexts().size();
    EXPECT_TRUE(WaitUntil([&] { return ReportWindows(D, Main).size() == 1; }, 60s));

    // Escape dismisses it; a name in the desktop's fonts, a control and an override escaped.
    Act(GtkReportEscape);
    EXPECT_TRUE(WaitUntil([&] { return ShownTexts().empty(); }, 60s)) << "Escape left it open";
    ShowException(
        Error("Cannot open file /tmp/\xE6\x97\xA5\xE6\x9C\xAC/\x1B[2J\xE2\x80\xAEtxt.exe"));
    EXPECT_TRUE(WaitUntil([&] { return !ShownTexts().empty(); }, 60s));
    EXPECT_EQ(ShownTexts(),
              TTexts{"Cannot open file /tmp/\xE6\x97\xA5\xE6\x9C\xAC/\\x1B[2J\\u{202E}txt.exe"});
    int Missing = -1;
    TLambdaThread::Synchronize([&] { Missing = OpenReportMissingGlyphs(); });
    EXPECT_EQ(Missing, 0) << "no font of the desktop drew every character (a CJK font missing?)";

    Act(GtkReportOk);
    EXPECT_TRUE(WaitUntil([&] { return ReportWindows(D, Main).empty(); }, 60s))
        << "OK did not close it";
    EXPECT_EQ(ShownTexts(), TTexts{});

    // Closing the main window with a report open takes the report along.
    ShowException(Error("Cannot open file v.txt"));
    EXPECT_TRUE(WaitUntil([&] { return ReportWindows(D, Main).size() == 1; }, 60s));
    SendWindowClose(D, Main);
  });

  TApplication App;
  Application = &App;
  App.Initialize();
  App.CreateForm(Form);
  ASSERT_TRUE(WindowViewOpen()) << "the window module did not open the display";
  ShowException(Error("Cannot open file w.txt"));
  User.Start();
  App.Run();  // returns once the window has closed
  User.WaitFor();

  EXPECT_TRUE(Form->Closed);
  EXPECT_TRUE(Stored.load());
  EXPECT_EQ(OpenReportTexts(), TTexts{});
  XSync(Driver, False);
  EXPECT_TRUE(WaitUntil([&] { return TopLevelWindows(Driver).empty(); }, 60s))
      << "a window outlived the main window";
  // Nobody would see a window now: the report goes to standard error only.
  ShowException(Error("Cannot open file after.txt"));
  CheckSynchronize();
  EXPECT_EQ(OpenReportTexts(), TTexts{});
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
      const bool Up = WaitUntil(
          [&] {
            Main = MainWindowOnScreen(D);
            return Main && ReportWindows(D, Main).size() == 1;
          },
          60s);
      EXPECT_TRUE(Up) << "the report waited on never showed";
      if (!Up) return Form->Close();
      if (Case.CloseMainWindow)
        SendWindowClose(D, Main);
      else
        Act(GtkReportOk);
    });
    TApplication App;
    Application = &App;
    App.Initialize();
    App.CreateForm(Form);
    User.Start();
    ShowExceptionAndWait(Error("Another File Processor is already watching"));
    // A close of the main window leaves the report to go with it.
    if (!Case.CloseMainWindow) {
      EXPECT_EQ(OpenReportTexts(), TTexts{});
    }
    User.WaitFor();
    // A close that came during the wait is taken at once; otherwise this one ends the loop.
    if (!Case.CloseMainWindow) Form->Close();
    App.Run();
    EXPECT_TRUE(Form->Closed);
  }
}

}  // namespace

}  // namespace fp
