// The program's window, start-up and shutdown, seen from outside.

#include <gtest/gtest.h>

#include <cstdlib>

#include "program.h"
#include "window.h"

using namespace std::chrono_literals;

namespace {

TEST(ShellTest, TheWindowOpensWithItsCaptionAndSizeAndClosingItEndsTheProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display to open the window on";
  TProgramRun Run("window");
  Run.Start(/*WithDisplay=*/true);
  std::optional<TWindowInfo> Window;
  ASSERT_TRUE(WaitUntil([&] { return (Window = FindMainWindow(Run.Process())).has_value(); }, 60s))
      << Run.Errors();
  EXPECT_EQ(Window->Title, "File Processor");
  EXPECT_EQ(Window->Left, 0);
  EXPECT_EQ(Window->Top, 0);
  EXPECT_EQ(Window->ClientWidth, 527);
  EXPECT_EQ(Window->ClientHeight, 243);
  EXPECT_TRUE(Window->OwnsTaskbarButton);

  CloseMainWindow(Run.Process());
  EXPECT_EQ(Run.WaitForExit(), 0);
}

TEST(ShellTest, WithoutADisplayItRunsWindowlessSaysSoOnceAndStopsOnSigterm) {
  if (RunningUnderWine()) GTEST_SKIP() << "the windowless mode is the Linux build's";
  TProgramRun Run("nodisplay");
  Run.Start(/*WithDisplay=*/false);
  ASSERT_TRUE(WaitUntil([&] { return !Run.Errors().empty(); }, 60s));
  Run.RequestClose();
  ASSERT_EQ(Run.WaitForExit(), 0);
  const std::string Errors = Run.Errors();
  const std::string Notice = "no display could be opened";
  ASSERT_NE(Errors.find(Notice), std::string::npos) << Errors;
  EXPECT_EQ(Errors.find(Notice), Errors.rfind(Notice)) << "said more than once: " << Errors;
}

}  // namespace
