// Report windows of the real Linux program on a display, seen from outside: a problem shows
// as a dialog of the main window, a second one waits folded instead of opening another window,
// collection goes on while it is open, and closing the main window with it open ends the
// program with exit code 0.

// GoogleTest comes before Xlib, whose macros (None, Bool, Status) would break its
// declarations; clang-format would otherwise sort Xlib first.
// clang-format off
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tests/e2e/program.h"
#include "tests/support/posix/x11close.h"

namespace fp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Windows of other tests may vanish while the tree is walked.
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

// The process's top-level windows on screen: its main window and the reports that name it as
// the window they belong to. Other tests' programs may have windows on the same display.
struct TProgramWindows {
  Window Main = 0;
  std::vector<Window> Reports;
};

TProgramWindows FindProgramWindows(Display* D, long Pid) {
  Window Root, Parent, *Children = nullptr;
  unsigned Count = 0;
  TProgramWindows Found;
  std::vector<std::pair<Window, Window>> Transients;
  if (XQueryTree(D, DefaultRootWindow(D), &Root, &Parent, &Children, &Count)) {
    for (unsigned I = 0; I < Count; ++I) {
      XWindowAttributes A;
      if (!XGetWindowAttributes(D, Children[I], &A) || A.map_state != IsViewable) continue;
      if (OwnerProcess(D, Children[I]) != Pid) continue;
      Window Owner = 0;
      if (XGetTransientForHint(D, Children[I], &Owner))
        Transients.emplace_back(Children[I], Owner);
      else
        Found.Main = Children[I];
    }
  }
  if (Children) XFree(Children);
  for (const auto& [W, Owner] : Transients)
    if (Found.Main && Owner == Found.Main) Found.Reports.push_back(W);
  return Found;
}

TEST(ReportWindowE2ETest, OneReportWindowCollectionGoesOnAndClosingWithItOpenEndsWithZero) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display to open the windows on";
  Display* D = XOpenDisplay(nullptr);
  ASSERT_NE(D, nullptr);
  XSetErrorHandler(IgnoreXError);
  TProgramRun Run("reportwindow");
  Run.Start(/*WithDisplay=*/true);
  ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();

  std::size_t MostReports = 0;
  TProgramWindows Windows;
  auto Look = [&] {
    Windows = FindProgramWindows(D, static_cast<long>(Run.Process().Id()));
    MostReports = std::max(MostReports, Windows.Reports.size());
    return Windows.Reports.size();
  };
  fs::create_directory(Run.Folder() / "x.txt");
  ASSERT_TRUE(WaitUntil([&] { return Look() > 0; }, 60s)) << "no report window came\n"
                                                          << Run.Errors();
  const Window First = Windows.Reports[0];
  EXPECT_NE(Run.Errors().find("x.txt"), std::string::npos) << "not on standard error as well";

  // A second problem waits for the open window; files are still collected meanwhile.
  fs::create_directory(Run.Folder() / "y.txt");
  Run.Write("during.txt", "written while a report is open");
  EXPECT_TRUE(WaitUntil(
      [&] {
        Look();
        return !fs::exists(Run.Folder() / "during.txt") &&
               Run.Errors().find("y.txt") != std::string::npos;
      },
      60s))
      << "collection stopped behind the report window\n"
      << Run.Errors();
  Look();
  EXPECT_LE(MostReports, 1u) << "report windows opened on top of each other";
  ASSERT_EQ(Windows.Reports.size(), 1u);
  EXPECT_EQ(Windows.Reports[0], First) << "the open report was replaced without being dismissed";

  SendWindowClose(D, Windows.Main);
  EXPECT_EQ(Run.WaitForExit(60s), 0) << "closing the main window with a report open\n"
                                     << Run.Errors();
  XCloseDisplay(D);
}

}  // namespace

}  // namespace fp
