// When the worker looks again at a folder in which a match is still held.

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

#include "watcher/RetrySchedule.h"

namespace fp {

using namespace std::chrono_literals;

namespace {

// One call of AfterScan and the pause expected after it. The rows are filled by position and most
// leave out the last two members, which then mean that no close is watched and none woke the
// worker.
struct TScan {
  bool AnyHeld;
  bool NameChanged;                                // false: the pause ran out
  // Empty means a wait without a time limit, which is different from a pause of zero.
  std::optional<std::chrono::milliseconds> Pause;  // expected afterwards
  TCloseWatch Closes = TCloseWatch::None;          // how far the held files' closes are watched
  bool Closed = false;                             // a watched close woke the worker
};

struct TScheduleCase {
  // These are steps of one running sequence. The same input can give different pauses depending on
  // what came before it, so steps cannot be reordered or removed on their own.
  const char* What;
  std::vector<TScan> Scans;
};

// Names for the bare booleans in the rows. Timeout says no more than that no name changed, so a
// step woken by a close passes it too, with ByClose as its last value.
constexpr bool Held = true, Free = false, Change = true, Timeout = false, ByClose = true;

TEST(RetrySchedule, StartsSoonDoublesUpToTheCapAndResetsOnANameChange) {
  // The table covers two ways of working. With no closes watched, a held file is looked at for as
  // long as it is held, each pause doubling from 5ms, and 320ms is followed by 400ms rather than
  // 640ms. With closes watched, the looks are a limited series: 5, 10, 20, 40, 80, 160, 320 and
  // 400ms, 1035ms together, and then no limit until a close starts the series again. In that
  // second way a name change neither restarts the series nor begins one; it just takes the next
  // step, as 20ms to 40ms in one row.
  const TScheduleCase Cases[] = {
      {"nothing held: no time limit", {{Free, Change, std::nullopt}}},
      {"a held match after a change is looked at soon", {{Held, Change, 5ms}}},
      {"each pause that runs out doubles the next, up to the cap",
       {{Held, Change, 5ms},
        {Held, Timeout, 10ms},
        {Held, Timeout, 20ms},
        {Held, Timeout, 40ms},
        {Held, Timeout, 80ms},
        {Held, Timeout, 160ms},
        {Held, Timeout, 320ms},
        {Held, Timeout, 400ms},
        {Held, Timeout, 400ms}}},
      {"a name change starts again from the first pause",
       {{Held, Change, 5ms}, {Held, Timeout, 10ms}, {Held, Timeout, 20ms}, {Held, Change, 5ms}}},
      {"once nothing is held the limit goes, and a new hold starts from the first pause",
       {{Held, Change, 5ms},
        {Held, Timeout, 10ms},
        {Free, Timeout, std::nullopt},
        {Held, Change, 5ms}}},
      {"a hold seen without a name change (e.g. a scan at start) starts from the first pause",
       {{Held, Timeout, 5ms}, {Held, Timeout, 10ms}}},
      // That close may come just before the watch begins and still be under way at the look.
      {"closes watched: one look for a close before the watch, the doubling looks after it while "
       "the file is held, then none until a close wakes it",
       {{Held, Change, 5ms, TCloseWatch::Fresh},
        {Held, Timeout, 5ms, TCloseWatch::Standing},
        {Held, Change, 10ms, TCloseWatch::Standing},
        {Held, Timeout, 20ms, TCloseWatch::Standing},
        {Held, Timeout, 40ms, TCloseWatch::Standing},
        {Held, Timeout, 80ms, TCloseWatch::Standing},
        {Held, Timeout, 160ms, TCloseWatch::Standing},
        {Held, Timeout, 320ms, TCloseWatch::Standing},
        {Held, Timeout, 400ms, TCloseWatch::Standing},
        {Held, Timeout, std::nullopt, TCloseWatch::Standing},
        {Held, Change, std::nullopt, TCloseWatch::Standing}}},
      {"the look of a fresh watch that finds the file free ends the looks",
       {{Held, Change, 5ms, TCloseWatch::Fresh},
        {Free, Timeout, std::nullopt},
        {Held, Change, std::nullopt, TCloseWatch::Standing}}},
      {"a fresh watch renewed fresh looks once more, soon",
       {{Held, Change, 5ms, TCloseWatch::Fresh},
        {Held, Change, 5ms, TCloseWatch::Fresh},
        {Held, Timeout, 5ms, TCloseWatch::Standing},
        {Held, Timeout, 10ms, TCloseWatch::Standing}}},
      // The kernel counts the writer's open a moment after it reports the close.
      {"a close that finds the file still held brings the doubling looks, up to the cap, once",
       {{Held, Change, std::nullopt, TCloseWatch::Standing},
        {Held, Timeout, 5ms, TCloseWatch::Standing, ByClose},
        {Held, Timeout, 10ms, TCloseWatch::Standing},
        {Held, Timeout, 20ms, TCloseWatch::Standing},
        {Held, Change, 40ms, TCloseWatch::Standing},
        {Held, Timeout, 80ms, TCloseWatch::Standing},
        {Held, Timeout, 160ms, TCloseWatch::Standing},
        {Held, Timeout, 320ms, TCloseWatch::Standing},
        {Held, Timeout, 400ms, TCloseWatch::Standing},
        {Held, Timeout, std::nullopt, TCloseWatch::Standing},
        {Held, Timeout, std::nullopt, TCloseWatch::Standing}}},
      {"a close that finds the file free ends the looks",
       {{Held, Timeout, 5ms, TCloseWatch::Standing, ByClose},
        {Free, Timeout, std::nullopt},
        {Held, Change, std::nullopt, TCloseWatch::Standing}}},
      {"a held file whose close cannot be watched brings the schedule back, from the first pause",
       {{Held, Change, std::nullopt, TCloseWatch::Standing},
        {Held, Change, 5ms},
        {Held, Timeout, 10ms}}},
      {"a close that finds the file still held is followed by looks up to the cap, then none",
       {{Held, Change, std::nullopt, TCloseWatch::Standing},
        {Held, Timeout, 5ms, TCloseWatch::Standing, true},
        {Held, Timeout, 10ms, TCloseWatch::Standing},
        {Held, Timeout, 20ms, TCloseWatch::Standing},
        {Held, Timeout, 40ms, TCloseWatch::Standing},
        {Held, Timeout, 80ms, TCloseWatch::Standing},
        {Held, Timeout, 160ms, TCloseWatch::Standing},
        {Held, Timeout, 320ms, TCloseWatch::Standing},
        {Held, Timeout, 400ms, TCloseWatch::Standing},
        {Held, Timeout, std::nullopt, TCloseWatch::Standing},
        {Held, Timeout, 5ms, TCloseWatch::Standing, true}}},
      {"a close that finds the file released ends the looks",
       {{Held, Timeout, 5ms, TCloseWatch::Standing, true}, {Free, Timeout, std::nullopt}}},
  };
  EXPECT_FALSE(TRetrySchedule().Pause()) << "a new schedule waits without a limit";
  for (const TScheduleCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // A new schedule for each case, so no pause or watch state passes from one row to the next,
    // while all steps within a case share it.
    TRetrySchedule Schedule;
    for (std::size_t At = 0; At < Case.Scans.size(); ++At) {
      const TScan& Scan = Case.Scans[At];
      Schedule.AfterScan(Scan.AnyHeld, Scan.NameChanged, Scan.Closes, Scan.Closed);
      // Does not stop at a mismatch. As each pause builds on the one before, a single wrong step
      // can make the later ones fail too, so the first failure reported is the one to read.
      EXPECT_EQ(Schedule.Pause(), Scan.Pause) << "after scan " << At;
    }
  }
}

}  // namespace

// When something that failed is tried again.
TEST(BackOff, FirstSoonThenDoublingUpToTheCapAndAfreshAfterASuccess) {
  using TClock = TBackOff::TClock;
  // Time is passed in as a value, so the test moves it by hand and covers more than a minute of
  // back-off without sleeping.
  const TClock::time_point Start{};
  TBackOff BackOff;
  EXPECT_FALSE(BackOff.Failing());
  EXPECT_TRUE(BackOff.Due(Start)) << "nothing failed: always due";
  // The pause doubles from 250ms, and 16000ms would lead to 32000ms but is cut to 30000ms. The
  // last value is there twice to show that the pause stays at the cap.
  const std::chrono::milliseconds Expected[] = {250ms,  500ms,   1000ms,  2000ms, 4000ms,
                                                8000ms, 16000ms, 30000ms, 30000ms};
  TClock::time_point Now = Start;
  for (std::size_t At = 0; At < std::size(Expected); ++At) {
    SCOPED_TRACE(At);
    // Failed both records the failure and returns the new pause, so it may be called just once in
    // a round; a second call would double the pause again.
    EXPECT_EQ(BackOff.Failed(Now), Expected[At]);
    EXPECT_EQ(BackOff.NextTry(), Now + Expected[At]);
    // Pins the exact edge. In the second round the failure comes at 250ms with a pause of 500ms,
    // so a try is not due at 749ms and is due at 750ms.
    EXPECT_FALSE(BackOff.Due(Now + Expected[At] - 1ms)) << "a wake before the pause is over";
    EXPECT_TRUE(BackOff.Due(Now + Expected[At]));
    // The next failure happens at the very moment the retry fell due, so after the nine rounds Now
    // stands at 91750ms.
    Now += Expected[At];
  }
  BackOff.Succeeded();
  EXPECT_FALSE(BackOff.Failing());
  EXPECT_TRUE(BackOff.Due(Now));
  // The pause before this was 30000ms, so 250ms can come back only if the success cleared the
  // count of doublings and not just the failing state.
  EXPECT_EQ(BackOff.Failed(Now), 250ms) << "a new failure starts from the first pause";
}

}  // namespace fp
