// The signals that end the Linux program: each runs the shutdown of a closed window, with a
// window or without one.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/program.h"

namespace fp {

using namespace std::chrono_literals;

namespace {

TEST(SignalTest, InterruptTerminateAndHangUpEachEndTheProgramCleanly) {
  struct TCase {
    int Signal;
    const char* Name;
  };
  // SIGHUP comes when the terminal the program was started from closes.
  const std::vector<TCase> Cases = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  // Without a window the program's own loop takes them; with one, GTK's loop watches the same
  // signalfd.
  std::vector<bool> Windows = {false};
  if (std::getenv("DISPLAY")) Windows.push_back(true);
  for (const bool WithWindow : Windows) {
    for (const TCase& Case : Cases) {
      SCOPED_TRACE(std::string(Case.Name) + (WithWindow ? ", with a window" : ", windowless"));
      TProgramRun Run(std::string("signal-") + Case.Name);
      Run.Start(WithWindow);
      ASSERT_TRUE(Run.WaitUntilReady()) << Run.Errors();
      ASSERT_EQ(kill(static_cast<pid_t>(Run.Process().Id()), Case.Signal), 0);
      // A process the signal itself ended would not answer 0.
      EXPECT_EQ(Run.WaitForExit(60s), 0) << Run.Errors();
    }
  }
}

}  // namespace

}  // namespace fp
