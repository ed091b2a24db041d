#pragma once
// When the worker looks at its folder again while a match is still held by its writer.

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/folder.h"

namespace fp {

// The pause before the next scan of its own: none while nothing is held (the worker then waits
// for a name change without a time limit); FirstRetry after a scan that a name change caused,
// since its writer may be about to let go; doubled after every scan that the pause itself
// caused, up to LastRetry, so that a released file is seen well within a second yet a file
// held for long costs next to nothing. Where the watch reports the held files' closes
// (Linux), that close is the cue instead: no timed look at all once every held file has been
// watched since before the scan, and one look after FirstRetry when some is watched only from
// the scan's end on, for a writer that let go between its test and the watch. A close may
// still be under way when the file is tested (Linux queues the close event before the closing
// program's hold on the file is gone), so a file still held after a close, or after the look
// of a fresh watch (whose close may have come just before the watch began), is looked at on
// the schedule once more, from FirstRetry up to LastRetry, and then left to its next close.
// A value type; one thread at a time.
class TRetrySchedule {
 public:
  static constexpr std::chrono::milliseconds FirstRetry{5};
  static constexpr std::chrono::milliseconds LastRetry{400};

  // The limit of the next wait; none: wait for ever.
  std::optional<std::chrono::milliseconds> Pause() const { return pause_; }

  // After a scan: AnyHeld, whether it left a match held; NameChanged, whether a name change
  // woke the worker for it rather than the pause running out; Closes, how far the held files'
  // closes are watched from now on; Closed, whether a watched close came before it (woke the
  // worker, or was queued when something else did).
  void AfterScan(bool AnyHeld, bool NameChanged, TCloseWatch Closes = TCloseWatch::None,
                 bool Closed = false) {
    const bool Settling = settling_;
    settling_ = false;
    // The look of a fresh watch is a look after a close, one the watch may have missed.
    Closed = Closed || fresh_;
    fresh_ = AnyHeld && Closes == TCloseWatch::Fresh;
    if (AnyHeld && Closes == TCloseWatch::Standing && (Closed || Settling)) {
      // The looks after a close: doubling, and over once the last pause was the longest.
      settling_ = Closed || (pause_ && *pause_ < LastRetry);
      if (!settling_)
        pause_.reset();
      else
        pause_ = Closed || !pause_ ? FirstRetry : std::min(*pause_ * 2, LastRetry);
    } else if (!AnyHeld || Closes == TCloseWatch::Standing)
      pause_.reset();
    else if (Closes == TCloseWatch::Fresh || NameChanged || !pause_)
      pause_ = FirstRetry;
    else
      pause_ = std::min(*pause_ * 2, LastRetry);
  }

 private:
  std::optional<std::chrono::milliseconds> pause_;
  bool settling_ = false;  // looking again after a close that found the file still held
  bool fresh_ = false;     // the next scan is the look of a fresh watch
};

// When something that failed for a reason of its own (a file that cannot be archived, the
// archive, the folder watch) is tried again: FirstDelay after the first failure, doubled after
// each further one, at most LastDelay, so that a passing failure is over soon and a lasting one
// costs one try every half minute. Its own failed try is a name change in the folder (a
// temporary file removed), so only the time brings the next try forward, never a wake.
// A value type; one thread at a time.
class TBackOff {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FirstDelay{250};
  static constexpr std::chrono::milliseconds LastDelay{30000};

  // After a failed try at Now; answers the pause before the next one.
  std::chrono::milliseconds Failed(TClock::time_point Now) {
    delay_ = Failing() ? std::min(delay_ * 2, LastDelay) : FirstDelay;
    nextTry_ = Now + delay_;
    return delay_;
  }
  // After a try that worked: a later failure starts from FirstDelay again.
  void Succeeded() {
    delay_ = {};
    nextTry_ = {};
  }

  bool Failing() const { return delay_.count() != 0; }
  // Whether a try may be made at Now: always, unless the pause after a failure is not over.
  bool Due(TClock::time_point Now) const { return !Failing() || Now >= nextTry_; }
  TClock::time_point NextTry() const { return nextTry_; }
  std::chrono::milliseconds Delay() const { return delay_; }

 private:
  std::chrono::milliseconds delay_{0};
  TClock::time_point nextTry_{};
};

}  // namespace fp
