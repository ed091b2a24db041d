#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/oserror.h"
#include "platform/posix/syscalls.h"
#include "platform/thread.h"

// An eventfd stands for the Windows event: poll() sees it signalled, and a read consumes it.
struct TEvent::Impl {
  TDescriptor Fd;
  bool ManualReset = false;
  // Signalled while the descriptor could not be written: WaitForAny finds it in its next slice.
  std::atomic<bool> Lost{false};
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
    if (Sys::Write(impl_->Fd, &One, sizeof One) == sizeof One || errno == EAGAIN) return;
    if (errno == EINTR) continue;
    std::this_thread::sleep_for(Pause);
    Pause = std::min(Pause * 2, std::chrono::milliseconds(250));
  }
  // Still not written: the signal is kept here, where a waiter finds it within a slice.
  impl_->Lost = true;
}

void TEvent::ResetEvent() {
  impl_->Lost = false;
  std::uint64_t Count;
  while (read(impl_->Fd.Get(), &Count, sizeof Count) < 0 && errno == EINTR) {
  }
}

bool TEvent::WaitFor(std::optional<std::chrono::milliseconds> Timeout) {
  return WaitForAny({this}, Timeout).has_value();
}

TNativeHandle TEvent::Handle() const { return impl_->Fd.Get(); }

bool TEvent::TakeLostSignal() const {
  return impl_->ManualReset ? impl_->Lost.load() : impl_->Lost.exchange(false);
}

bool TEvent::TryConsume() const {
  if (impl_->ManualReset) return true;
  std::uint64_t Count;
  // Of several waiters woken by one signal, only the one whose read succeeds owns it.
  return read(impl_->Fd.Get(), &Count, sizeof Count) == sizeof Count;
}

std::optional<std::size_t> WaitForAny(std::initializer_list<const TWaitable*> Objects,
                                      std::optional<std::chrono::milliseconds> Timeout) {
  using Clock = std::chrono::steady_clock;
  const auto Deadline = Timeout ? Clock::now() + *Timeout : Clock::time_point::max();
  std::vector<pollfd> Fds;
  for (const TWaitable* Object : Objects)
    Fds.push_back({static_cast<int>(Object->Handle()), POLLIN, 0});

  for (;;) {
    std::size_t Index = 0;
    for (const TWaitable* Object : Objects) {
      if (Object->TakeLostSignal()) return Index;
      ++Index;
    }
    // Sliced, so that a signal whose write failed for good is still seen: at most one wake a
    // second while nothing happens.
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now());
    const int Wait = static_cast<int>(std::clamp<std::int64_t>(Left.count(), 0, 1000));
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
