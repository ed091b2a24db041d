// The program's window, start-up and shutdown, seen from outside.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/e2e/program.h"
#include "tests/e2e/window.h"

namespace fp {

using namespace std::chrono_literals;

namespace {

TEST(ShellTest, TheWindowOpensWithItsCaptionAndSizeAndClosingItEndsTheProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display to open the window on";
  TProgramRun Run("window");
  Run.Start(/*WithDisplay=*/true);
  std::optional<TWindowInfo> Window;
  // Start has already seen the window but hands nothing out, so it is looked up again; the
  // assignment keeps what was found for the checks below.
  ASSERT_TRUE(WaitUntil([&] { return (Window = FindMainWindow(Run.Process())).has_value(); }, 60s))
      << Run.Errors();
  EXPECT_EQ(Window->Title, "File Processor");
  EXPECT_EQ(Window->Left, 0);
  EXPECT_EQ(Window->Top, 0);
  EXPECT_EQ(Window->ClientWidth, 527);
  EXPECT_EQ(Window->ClientHeight, 243);
  EXPECT_TRUE(Window->OwnsTaskbarButton);

  // Called instead of RequestClose, which on Windows first dismisses any message box.
  CloseMainWindow(Run.Process());
  // A timeout gives nullopt, which is not equal to 0 and so fails here too.
  EXPECT_EQ(Run.WaitForExit(), 0);
}

TEST(ShellTest, EachRunFindsAndClosesOnlyItsOwnWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display to open the windows on";
  TProgramRun First("window-first"), Second("window-second");
  First.Start(/*WithDisplay=*/true);
  Second.Start(/*WithDisplay=*/true);
  ASSERT_TRUE(WaitUntil([&] { return FindMainWindow(Second.Process()).has_value(); }, 60s))
      << Second.Errors();

  CloseMainWindow(Second.Process());
  EXPECT_EQ(Second.WaitForExit(), 0) << "the second's own window was not the one closed";
  // Asks the child process itself, not TProgramRun::WaitForExit: that one would drop the process
  // if it had ended, and the next line still needs it.
  EXPECT_FALSE(First.Process().WaitForExit(0ms)) << "the first program's window was closed";
  EXPECT_TRUE(FindMainWindow(First.Process()).has_value());
}

// A window test on a display the program cannot open says so at once, in the program's own
// words, instead of waiting for a window that cannot come.
TEST(ShellTest, AWindowAskedForOnADisplayThatCannotBeOpenedFailsTheStartWithTheProgramsWords) {
  if (RunningUnderWine()) GTEST_SKIP() << "the windowless mode is the Linux build's";
  TProgramRun Run("baddisplay");
  try {
    // The name replaces DISPLAY, and WithDisplay makes Start treat the program's notice that it
    // runs without a window as a failure and throw.
    Run.Start(/*WithDisplay=*/true, /*Display=*/":65000");
    FAIL() << "started with a window on a display that does not exist";
  } catch (const std::runtime_error& Error) {
    const std::string What = Error.what();
    // Finding the text at position 0 is a prefix test; it tells this error from the two others
    // Start can throw.
    EXPECT_EQ(What.rfind("the program has no display: ", 0), 0u) << What;
    EXPECT_NE(What.find("no display could be opened"), std::string::npos) << What;
  }
}

TEST(ShellTest, WithoutADisplayItRunsWindowlessSaysSoOnceAndStopsOnSigterm) {
  if (RunningUnderWine()) GTEST_SKIP() << "the windowless mode is the Linux build's";
  TProgramRun Run("nodisplay");
  Run.Start(/*WithDisplay=*/false);
  ASSERT_TRUE(WaitUntil([&] { return !Run.Errors().empty(); }, 60s));
  Run.RequestClose();
  ASSERT_EQ(Run.WaitForExit(), 0);
  // Read only after the exit, so that a notice repeated during shutdown is counted as well.
  const std::string Errors = Run.Errors();
  const std::string Notice = "no display could be opened";
  ASSERT_NE(Errors.find(Notice), std::string::npos) << Errors;
  // The first and the last place found are the same only when the notice stands there once.
  EXPECT_EQ(Errors.find(Notice), Errors.rfind(Notice)) << "said more than once: " << Errors;
}

}  // namespace

}  // namespace fp
