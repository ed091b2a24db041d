#pragma once
// When the worker looks at its folder again while a match is still held by its writer.

#include <algorithm>
#include <chrono>
#include <optional>

// The pause before the next scan of its own: none while nothing is held (the worker then waits
// for a name change without a time limit); FirstRetry after a scan that a name change caused,
// since its writer may be about to let go; doubled after every scan that the pause itself
// caused, up to LastRetry, so that a released file is seen well within a second yet a file
// held for long costs next to nothing. A value type; one thread at a time.
class TRetrySchedule {
 public:
  static constexpr std::chrono::milliseconds FirstRetry{5};
  static constexpr std::chrono::milliseconds LastRetry{400};

  // The limit of the next wait; none: wait for ever.
  std::optional<std::chrono::milliseconds> Pause() const { return pause_; }

  // After a scan: AnyHeld, whether it left a match held; NameChanged, whether a name change
  // woke the worker for it rather than the pause running out.
  void AfterScan(bool AnyHeld, bool NameChanged) {
    if (!AnyHeld)
      pause_.reset();
    else if (NameChanged || !pause_)
      pause_ = FirstRetry;
    else
      pause_ = std::min(*pause_ * 2, LastRetry);
  }

 private:
  std::optional<std::chrono::milliseconds> pause_;
};
