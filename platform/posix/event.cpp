#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/oserror.h"
#include "platform/posix/syscalls.h"
#include "platform/report.h"
#include "platform/thread.h"

namespace fp {

namespace {

constexpr std::chrono::milliseconds FirstReadRetry{1}, LastReadRetry{100};

// Events whose reads fail: reported once when the first one fails, and again only after every
// one has recovered.
std::atomic<int> StuckEvents{0};

// Reads the count, going on after an interruption: the read's result, errno set on failure.
ssize_t ReadCount(const TDescriptor& Fd) {
  std::uint64_t Count;
  ssize_t Got;
  do {
    Got = Sys::Read(Fd, &Count, sizeof Count);
  } while (Got < 0 && errno == EINTR);
  return Got;
}

// A read of an event's descriptor failed: it stays readable, so a wait on it would end at once,
// again and again, with nothing to take. Until a read works it is left out of every wait, a
// signal is carried by the event's Lost flag, and the read is tried again with a growing pause.
struct TStuckReads {
  std::atomic<bool> Stuck{false};
  std::mutex Lock;  // the pause
  std::chrono::steady_clock::time_point NextRead;
  std::chrono::milliseconds Pause{0};

  ~TStuckReads() {
    if (Stuck) StuckEvents.fetch_sub(1);
  }

  // After a read that failed with Error, for a reason other than an empty count.
  void Begin(int Error) {
    {
      std::lock_guard Guard(Lock);
      if (Stuck) return;
      Pause = FirstReadRetry;
      NextRead = std::chrono::steady_clock::now() + Pause;
      Stuck = true;
    }
    if (StuckEvents.fetch_add(1) == 0)
      ShowException(std::make_exception_ptr(EOSError(
          PosixErrorText("The signal between File Processor's threads cannot be read", {}, Error) +
          ". Until it can be, File Processor looks for signals every " +
          std::to_string(LastReadRetry.count()) + " ms instead; collection and closing go on.")));
  }
  // Tries the read again once its pause is over; answers whether one worked now, and with it
  // the descriptor may be waited on again.
  bool TryEnd(const TDescriptor& Fd) {
    if (!Stuck) return false;
    std::lock_guard Guard(Lock);
    const auto Now = std::chrono::steady_clock::now();
    if (!Stuck || Now < NextRead) return false;
    if (ReadCount(Fd) < 0 && errno != EAGAIN) {
      Pause = std::min(Pause * 2, LastReadRetry);
      NextRead = Now + Pause;
      return false;
    }
    Stuck = false;
    StuckEvents.fetch_sub(1);
    return true;
  }
  // How long until the next try, while stuck.
  std::optional<std::chrono::milliseconds> Left() {
    if (!Stuck) return std::nullopt;
    std::lock_guard Guard(Lock);
    if (!Stuck) return std::nullopt;
    return std::max(
        std::chrono::ceil<std::chrono::milliseconds>(NextRead - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(0));
  }
};

}  // namespace

// An eventfd stands for the Windows event: poll() sees it signalled, and a read consumes it.
struct TEvent::Impl {
  TDescriptor Fd;
  bool ManualReset = false;
  // Signalled while the descriptor could not be written: WaitForAny finds it in its next slice.
  std::atomic<bool> Lost{false};
  TStuckReads Reads;
};

TEvent::TEvent(bool ManualReset, bool InitialState) : impl_(std::make_unique<Impl>()) {
  // Named for the fault seam's path filter.
  impl_->Fd = TDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "<event>");
  if (!impl_->Fd.Valid()) PosixError<EOSError>("Cannot create event", {}, errno);
  impl_->ManualReset = ManualReset;
  if (InitialState) SetEvent();
}

TEvent::~TEvent() = default;

void TEvent::SetEvent() {
  const std::uint64_t One = 1;
  // A full counter (EAGAIN) is still signalled, which is all a signal means. Any other failure
  // would lose the signal, and with it a stop request or a hand-off that somebody waits for
  // without a time limit: it is tried again, with a growing pause, for about a second.
  std::chrono::milliseconds Pause{1};
  for (int Try = 0; Try < 12; ++Try) {
    // While no read works, nobody waits on the descriptor: the signal goes by Lost as well.
    // Looked at before the write too, as a read that works may take this count meanwhile.
    const bool WasStuck = impl_->Reads.Stuck;
    if (Sys::Write(impl_->Fd, &One, sizeof One) == sizeof One || errno == EAGAIN) {
      if (WasStuck || impl_->Reads.Stuck) impl_->Lost = true;
      return;
    }
    if (errno == EINTR) continue;
    std::this_thread::sleep_for(Pause);
    Pause = std::min(Pause * 2, std::chrono::milliseconds(250));
  }
  // Still not written: the signal is kept here, where a waiter finds it within a slice.
  impl_->Lost = true;
}

void TEvent::ResetEvent() {
  impl_->Lost = false;
  if (!impl_->Reads.Stuck && ReadCount(impl_->Fd) < 0 && errno != EAGAIN) impl_->Reads.Begin(errno);
}

bool TEvent::WaitFor(std::optional<std::chrono::milliseconds> Timeout) {
  return WaitForAny({this}, Timeout).has_value();
}

// None while no read works: a loop that polls it itself (the main loop) then leaves it out too.
TNativeHandle TEvent::Handle() const { return impl_->Reads.Stuck ? -1 : impl_->Fd.Get(); }

bool TEvent::TakeLostSignal() const {
  // What the read that worked took may have been a signal given meanwhile: it counts as one. A
  // manual-reset event was being reset, and its signals since are in Lost.
  if (impl_->Reads.TryEnd(impl_->Fd) && !impl_->ManualReset) return true;
  return impl_->ManualReset ? impl_->Lost.load() : impl_->Lost.exchange(false);
}

std::optional<std::chrono::milliseconds> TEvent::Unpolled() const { return impl_->Reads.Left(); }

bool TEvent::TryConsume() const {
  if (impl_->ManualReset) return true;
  if (impl_->Reads.Stuck) return false;  // not waited on; TakeLostSignal answers for it
  // Of several waiters woken by one signal, only the one whose read succeeds owns it.
  if (ReadCount(impl_->Fd) == sizeof(std::uint64_t)) return true;
  if (errno == EAGAIN) return false;
  // The signal is there but cannot be taken. It is taken as given all the same: a stop
  // request or a hand-off must not be lost, and a wake too many costs a look.
  impl_->Reads.Begin(errno);
  return true;
}

std::optional<std::size_t> WaitForAny(std::initializer_list<const TWaitable*> Objects,
                                      std::optional<std::chrono::milliseconds> Timeout) {
  using Clock = std::chrono::steady_clock;
  const auto Deadline = Timeout ? Clock::now() + *Timeout : Clock::time_point::max();
  std::vector<pollfd> Fds(Objects.size());

  for (;;) {
    std::size_t Index = 0;
    for (const TWaitable* Object : Objects) {
      if (Object->TakeLostSignal()) return Index;
      ++Index;
    }
    // Sliced, so that a signal whose write failed for good is still seen: at most one wake a
    // second while nothing happens.
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now());
    int Wait = static_cast<int>(std::clamp<std::int64_t>(Left.count(), 0, 1000));
    // Asked again each slice: a descriptor that could not be read is left out (poll ignores a
    // negative one) until its pause is over.
    Index = 0;
    for (const TWaitable* Object : Objects) {
      const auto Pause = Object->Unpolled();
      Fds[Index++] = {Pause ? -1 : static_cast<int>(Object->Handle()), POLLIN, 0};
      if (Pause) Wait = std::min(Wait, static_cast<int>(Pause->count()));
    }
    int Ready = poll(Fds.data(), Fds.size(), Wait);
    if (Ready < 0) {
      if (errno == EINTR) continue;
      PosixError<EOSError>("Cannot wait", {}, errno);
    }
    Index = 0;
    for (const TWaitable* Object : Objects) {
      if (Fds[Index].revents != 0 && Object->TryConsume()) return Index;
      ++Index;
    }
    if (Timeout && Clock::now() >= Deadline) return std::nullopt;
  }
}

}  // namespace fp
