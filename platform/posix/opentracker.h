#pragma once
// Who has a folder's entries open, as far as the kernel tells anyone: where no lease can be
// had (another user's file), inotify still reports every open and close of a watched folder's
// entries, whoever makes them. One inotify instance for the whole process, one watch per
// folder. Any thread.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace fp {

// How long an entry whose opens cannot be counted must stay unchanged (size, modification and
// change time, identity) before it counts as let go. A writer that appends now and then (a
// log line every half second, a download) changes it far more often; one that holds it open
// without writing for this long is taken, which is the price of having no evidence.
constexpr std::chrono::seconds UncountedQuietPeriod{2};

// Starts counting the opens of Folder's entries, if not yet done; failures are ignored (every
// entry then answers through the quiet period).
void TrackOpensIn(const std::filesystem::path& Folder);

// Reads the events queued so far. Called just before and after each open and close of our
// own, so that ours are never merged with another program's (see opentracker.cpp).
void CatchUpOpens();

// Whether the entry at Path, described by St (fstat of our descriptor), may be open in some
// program. OwnOpens are the descriptors this process itself holds on it now, left out of the
// count. An open seen and not yet closed answers held; otherwise (no open seen, the count
// began after the open, events were lost, the open went through another name of the file) the
// entry answers held until it has stayed unchanged for UncountedQuietPeriod, measured from the
// first look that found it so.
bool MayBeOpenElsewhere(const std::filesystem::path& Path, const struct stat& St, int OwnOpens);

// The files last found held without a lease (so by the count and the quiet period, or by
// /proc): their release may come with no close at all (the quiet period running out), so
// whoever waits for a close of theirs must also look again by time. Any thread.
void NoteHeldWithoutLease(const struct stat& St);
bool HeldWithoutLease(const struct stat& St);

}  // namespace fp
