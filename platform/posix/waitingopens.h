#pragma once
// Descriptors kept open on files that another program holds, while the worker waits for that
// program to close them.
//
// The worker's close watch counts each held file's opens and closes, and its own release tests
// used to add pairs of their own. inotify merges an event into an identical one queued last,
// so a holder's close that came right after a test's own close arrived merged with it and was
// lost, and the file stayed until some other change in the folder. So the watch keeps one
// descriptor open on each file it watches, opened before the watch began, and a release test
// of such a file tries the lease on that descriptor instead of opening the file again: while
// the worker waits, it neither opens nor closes the file. Any thread.

#include <sys/types.h>

#include <set>
#include <utility>

#include "platform/posix/descriptor.h"

namespace fp {

using TFileIdentity = std::pair<dev_t, ino_t>;

// A kept descriptor is tagged with the watch that keeps it, so that watches never drop each
// other's.
using TWaitingOwner = unsigned long;
TWaitingOwner NewWaitingOwner();

// Keeps File for Identity unless one is kept already or as many as may be are kept; answers
// whether one is kept for Identity now.
bool KeepWaiting(TWaitingOwner Owner, TFileIdentity Identity, TDescriptor File);
bool IsKeptWaiting(TFileIdentity Identity);
// Closes every descriptor Owner keeps whose file is not one of Identities.
void KeepWaitingOnly(TWaitingOwner Owner, const std::set<TFileIdentity>& Identities);

// The descriptor kept for Identity, taken out with its owner; Owner 0 and File invalid when
// none is kept.
struct TWaiting {
  TWaitingOwner Owner = 0;
  TDescriptor File;
};
TWaiting TakeWaiting(TFileIdentity Identity);
// Puts a descriptor taken out back, for a file that is still held.
void ReturnWaiting(TFileIdentity Identity, TWaiting Waiting);

}  // namespace fp
