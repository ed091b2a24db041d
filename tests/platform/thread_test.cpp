// The hand-off and the event: what the worker and shutdown rely on.

#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/exceptions.h"
#include "platform/faults.h"
#include "tests/support/lambdathread.h"

namespace fp {

using namespace std::chrono_literals;

namespace {

class ThreadTest : public testing::Test {
 protected:
  void SetUp() override { SetMainThread(); }
};

// Serves hand-offs on this (the main) thread until Done holds or the limit passes.
bool ServeUntil(const std::function<bool()>& Done, std::chrono::seconds Limit = 30s) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    if (WaitForAny({&SyncSignal()}, 100ms)) CheckSynchronize();
  }
  return true;
}

TEST_F(ThreadTest, SynchronizeRunsOnTheMainThreadAndBlocksTheWorker) {
  const auto Main = std::this_thread::get_id();
  std::atomic<bool> RanOnMain{false}, WorkerSawResult{false}, Finished{false};
  int Value = 0;
  TLambdaThread Worker([&](TLambdaThread& Self) {
    Self.Synchronize([&] {
      RanOnMain = std::this_thread::get_id() == Main;
      Value = 42;
    });
    // The worker resumes only after the procedure has returned.
    WorkerSawResult = Value == 42;
    Finished = true;
  });
  Worker.Start();
  ASSERT_TRUE(ServeUntil([&] { return Finished.load(); }));
  Worker.WaitFor();
  EXPECT_TRUE(RanOnMain);
  EXPECT_TRUE(WorkerSawResult);
}

TEST_F(ThreadTest, AnErrorInAHandOffIsRethrownInTheWorkerWithItsTypeAndMessage) {
  std::string Caught;
  bool RightType = false;
  TLambdaThread Worker([&](TLambdaThread& Self) {
    try {
      Self.Synchronize([] { throw EFOpenError("Cannot open file \"x.txt\". Access denied"); });
    } catch (const EFOpenError& E) {
      RightType = true;
      Caught = E.what();
    } catch (const std::exception& E) {
      Caught = E.what();
    }
  });
  Worker.Start();
  Worker.WaitFor();
  EXPECT_TRUE(RightType);
  EXPECT_EQ(Caught, "Cannot open file \"x.txt\". Access denied");
}

TEST_F(ThreadTest, WaitForOnTheMainThreadServesHandOffsSoShutdownCannotDeadlock) {
  // The worker hands off several times after termination was requested, as a scan under
  // way at shutdown does; WaitFor must run them all.
  TEvent Started;
  int Served = 0;
  TLambdaThread Worker([&](TLambdaThread& Self) {
    Started.SetEvent();
    while (!Self.Terminated()) std::this_thread::yield();
    for (int I = 0; I < 5; ++I) Self.Synchronize([&] { ++Served; });
  });
  Worker.Start();
  ASSERT_TRUE(Started.WaitFor(30s));
  Worker.Terminate();
  Worker.WaitFor();
  EXPECT_EQ(Served, 5);
}

TEST_F(ThreadTest, AnErrorThatEndsTheBodyIsKept) {
  TLambdaThread Worker([](TLambdaThread&) { throw EOSError("watch failed"); });
  Worker.Start();
  Worker.WaitFor();
  ASSERT_TRUE(Worker.FatalException());
  EXPECT_THROW(std::rethrow_exception(Worker.FatalException()), EOSError);
}

struct TLostWriteCase {
  const char* What;
  bool Lasting;  // every write of an event fails, not only the next one
  std::function<bool()> Run;
};

// A stop request, a hand-off and a thread's end are each waited for without a time limit, so
// a signal lost to a failed write would hang the program's end for good.
TEST_F(ThreadTest, AFailedWriteOfASignalLosesNeitherAStopNorAHandOffNorAThreadsEnd) {
  ClearFaults();
  {
    TEvent Probe;
    Probe.SetEvent();
    if (CallCount(TSyscall::Write) == 0) GTEST_SKIP() << "this platform's events write nothing";
  }
  const TLostWriteCase Cases[] = {
      {"a signal whose write fails once is written again", false,
       [] {
         TEvent Stop;
         Stop.SetEvent();
         return Stop.WaitFor(20s);
       }},
      {"a waiter already waiting without a limit sees a signal that no write carried", true,
       [] {
         TEvent Stop;
         std::promise<void> Woken;
         std::thread Waiter([&] {
           Stop.WaitFor();
           Woken.set_value();
         });
         Stop.SetEvent();
         const bool Seen = Woken.get_future().wait_for(20s) == std::future_status::ready;
         if (!Seen) {
           // Let the waiter go, so that a failure does not hang the suite.
           ClearFaults();
           Stop.SetEvent();
         }
         Waiter.join();
         return Seen;
       }},
      {"the end of a thread is seen with no signal at all", true,
       [] {
         TLambdaThread Worker([](TLambdaThread&) {});
         Worker.Start();
         Worker.WaitFor();
         return true;
       }},
      {"a hand-off is run with no signal at all", true,
       [] {
         bool Ran = false;
         TLambdaThread Worker([&](TLambdaThread& Self) { Self.Synchronize([&] { Ran = true; }); });
         Worker.Start();
         Worker.WaitFor();
         return Ran;
       }},
  };
  for (const TLostWriteCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    ClearFaults();
    TFault Fault;
    Fault.Call = TSyscall::Write;
    Fault.PathFilter = "<event>";
    Fault.Lasting = Case.Lasting;
    InjectFault(Fault);
    EXPECT_TRUE(Case.Run());
    EXPECT_GE(CallCount(TSyscall::Write), 1) << "the fault struck";
    ClearFaults();
  }
}

TEST_F(ThreadTest, AnAutoResetEventReleasesOneWaiterPerSignal) {
  TEvent Event;  // automatic reset, initially clear
  EXPECT_FALSE(Event.WaitFor(0ms));

  std::atomic<int> Released{0};
  std::vector<std::thread> Waiters;
  for (int I = 0; I < 3; ++I)
    Waiters.emplace_back([&] {
      if (Event.WaitFor(60s)) ++Released;
    });
  for (int Signal = 1; Signal <= 3; ++Signal) {
    Event.SetEvent();
    ASSERT_TRUE(ServeUntil([&] { return Released.load() >= Signal; })) << "signal " << Signal;
    // The signal released one waiter and the event is clear again.
    EXPECT_EQ(Released.load(), Signal);
  }
  for (auto& W : Waiters) W.join();
  EXPECT_FALSE(Event.WaitFor(0ms));
}

TEST_F(ThreadTest, WaitForAnyAnswersTheLowestSignalledIndexAndTimesOut) {
  TEvent First, Second;
  EXPECT_FALSE(WaitForAny({&First, &Second}, 10ms).has_value());
  Second.SetEvent();
  First.SetEvent();
  EXPECT_EQ(WaitForAny({&First, &Second}), 0u);
  // The wait consumed only the winner.
  EXPECT_EQ(WaitForAny({&First, &Second}), 1u);
  EXPECT_FALSE(WaitForAny({&First, &Second}, 10ms).has_value());
}

TEST_F(ThreadTest, AManualResetEventStaysSignalled) {
  TEvent Event(true, false);
  Event.SetEvent();
  EXPECT_TRUE(Event.WaitFor(0ms));
  EXPECT_TRUE(Event.WaitFor(0ms));
  Event.ResetEvent();
  EXPECT_FALSE(Event.WaitFor(0ms));
}

}  // namespace

}  // namespace fp
