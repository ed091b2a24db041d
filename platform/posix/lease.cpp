#include "platform/posix/lease.h"

#include <fcntl.h>
#include <signal.h>

#include "platform/posix/syscalls.h"

namespace fp {

namespace {

// A lease break is announced to the holder by a signal, SIGIO unless F_SETSIG names another,
// and SIGIO ends the process by default. A break is read with F_GETLEASE, never from the
// signal, so the signal is not wanted at all: SIGIO is ignored once for the whole process, and
// the kernel then drops it as it is raised (no handler runs, no system call in any thread is
// interrupted; a classic signal, it never queues up). That spares an F_SETSIG per file, which a
// burst paid for every file it collected. Where the process has a handler of its own for SIGIO,
// that is left alone and each lease names SIGURG instead, which is ignored by default.
constexpr int LeaseBreakSignal = SIGURG;

bool BreakSignalIgnored() {
  struct sigaction Current {};
  if (::sigaction(SIGIO, nullptr, &Current) != 0) return false;
  if (Current.sa_handler == SIG_IGN) return true;
  if (Current.sa_handler != SIG_DFL || (Current.sa_flags & SA_SIGINFO)) return false;
  struct sigaction Ignore {};
  Ignore.sa_handler = SIG_IGN;
  sigemptyset(&Ignore.sa_mask);
  return ::sigaction(SIGIO, &Ignore, nullptr) == 0;
}

}  // namespace

bool TakeLease(const TDescriptor& File, int Type) {
  // The signal must be settled before the lease exists, since a break can come at once.
  static const bool Ignored = BreakSignalIgnored();
  if (!Ignored && ::fcntl(File.Get(), F_SETSIG, LeaseBreakSignal) != 0) return false;
  return Sys::SetLease(File, Type) == 0;
}

void DropLease(const TDescriptor& File) { Sys::SetLease(File, F_UNLCK); }

int LeaseHeld(const TDescriptor& File) { return ::fcntl(File.Get(), F_GETLEASE); }

}  // namespace fp
