#include "lease.h"

#include <fcntl.h>
#include <signal.h>

#include "syscalls.h"

namespace {

// A lease break is announced to the holder by a signal, SIGIO unless F_SETSIG names another,
// and SIGIO ends the process. SIGURG is ignored by default, so the kernel drops the signal as
// it is raised: no handler runs and no system call in any thread is interrupted. It is also a
// classic signal, so it never queues up and never falls back to SIGIO as a full real-time
// queue would. A break is read with F_GETLEASE, never from the signal.
constexpr int LeaseBreakSignal = SIGURG;

}  // namespace

bool TakeLease(const TDescriptor& File, int Type) {
  // The signal must be chosen before the lease exists, since a break can come at once.
  return ::fcntl(File.Get(), F_SETSIG, LeaseBreakSignal) == 0 && Sys::SetLease(File, Type) == 0;
}

void DropLease(const TDescriptor& File) { Sys::SetLease(File, F_UNLCK); }

int LeaseHeld(const TDescriptor& File) { return ::fcntl(File.Get(), F_GETLEASE); }
