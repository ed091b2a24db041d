// The signals that end the Linux program: each runs the shutdown of a closed window.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/program.h"

using namespace std::chrono_literals;

namespace {

TEST(SignalTest, InterruptTerminateAndHangUpEachEndTheProgramCleanly) {
  struct TCase {
    int Signal;
    const char* Name;
  };
  // SIGHUP comes when the terminal the program was started from closes.
  const std::vector<TCase> Cases = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TProgramRun Run(std::string("signal-") + Case.Name);
    Run.Start(/*WithDisplay=*/false);
    ASSERT_TRUE(Run.WaitUntilReady()) << Run.Errors();
    ASSERT_EQ(kill(static_cast<pid_t>(Run.Process().Id()), Case.Signal), 0);
    // A process the signal itself ended would not answer 0.
    EXPECT_EQ(Run.WaitForExit(60s), 0) << Run.Errors();
  }
}

}  // namespace
