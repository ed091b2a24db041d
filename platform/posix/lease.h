#pragma once
// Leases, the kernel's answer to "does anyone else have this file open". A read lease is
// granted while nobody has the file open for writing, a write lease while nobody has it open
// at all (this process included); an open that conflicts breaks the lease, and the opener
// waits until the holder lets go, at most /proc/sys/fs/lease-break-time seconds.

#include "platform/posix/descriptor.h"

namespace fp {

// Takes a lease of Type (F_RDLCK or F_WRLCK) on File; answers false with errno set when none
// is granted (EAGAIN: a conflicting open exists). Lasts until F_UNLCK or the file's last close.
bool TakeLease(const TDescriptor& File, int Type);
// Gives the lease up early.
void DropLease(const TDescriptor& File);
// The lease held now: F_RDLCK, F_WRLCK or F_UNLCK. While a break is pending it answers the type
// being broken to, after a break none.
int LeaseHeld(const TDescriptor& File);

}  // namespace fp
