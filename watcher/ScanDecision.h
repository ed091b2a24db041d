#pragma once
// What one scan does with one listed match, decided from what is known of it: a pure function,
// so that every combination can be tried from a table. Any thread.

#include <cstdint>

namespace fp {

// What the worker remembers of an entry that the listing shows unchanged (size, time,
// identity, attributes and kind as last seen). An entry that changed is forgotten first.
// One byte: it is kept for every file a burst hands off.
enum class TRemembered : std::uint8_t {
  None,     // new, changed, or collected before
  Handed,   // the store took it, yet it is still here: it was not deleted
  Failed,   // the store left it, or there was no room; tried again when its retry is due
  Refused,  // never collectable as it is: waits for a change
  Own,      // another name of one of the program's own files: left alone while it is one
  Held,     // its writer held it at its last test: tested again once due, like a new one
};

struct TEntryFacts {
  TRemembered Remembered = TRemembered::None;
  bool RetryDue = true;    // a Failed entry's back-off is over
  bool Refusal = false;    // not a file that can be collected (a folder, a link, read-only, ...)
  bool ArchiveDue = true;  // the archive is not backing off after an error of its own
  bool Fits = true;        // storing it leaves the free-space reserve
  bool Large = false;      // more than one hand-off's bytes: it goes alone, after the others
  bool Own = false;        // the very file of the archive (a hard link to it), under this name
};

enum class TEntryStep {
  LeaveOwn,         // never held: holding it would stop the archive's own opens; reported once
  NotDeleted,       // report once; tried again with back-off
  Waits,            // left until it changes
  NotDue,           // left until its retry
  Refuse,           // remembered as refused and reported once
  ArchiveBacksOff,  // left until the archive's retry
  NoRoom,           // left, reported once, tried again with back-off
  Alone,            // tested and handed off alone after the scan's other files
  Test,             // the release test; free, it joins the batch
};

constexpr TEntryStep DecideEntry(const TEntryFacts& Facts) {
  // Whatever else is known of it: a hold on it, even for a moment, fails the store's own open.
  if (Facts.Own)
    return Facts.Remembered == TRemembered::Own ? TEntryStep::Waits : TEntryStep::LeaveOwn;
  switch (Facts.Remembered) {
    case TRemembered::Own:  // no longer the archive: looked at afresh
      break;
    case TRemembered::Handed:
      return TEntryStep::NotDeleted;
    case TRemembered::Refused:
      return TEntryStep::Waits;
    case TRemembered::Failed:
      if (!Facts.RetryDue) return TEntryStep::NotDue;
      break;
    case TRemembered::None:
    case TRemembered::Held:
      break;
  }
  if (Facts.Refusal) return TEntryStep::Refuse;
  // While the archive backs off no store is tried, so there is nothing to test either.
  if (!Facts.ArchiveDue) return TEntryStep::ArchiveBacksOff;
  if (!Facts.Fits) return TEntryStep::NoRoom;
  return Facts.Large ? TEntryStep::Alone : TEntryStep::Test;
}

}  // namespace fp
