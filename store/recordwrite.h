#pragma once
// The record-writing loops of the store engine: an append's records and commit through the
// gathered writes of an existing log, and every record of a whole rewrite in file order. Each
// record is written once here, its head (the lengths and strings, their CRC) in one place and
// its stored length in another, for both. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "format/archivefile.h"
#include "store/knownlog.h"
#include "store/logappend.h"
#include "store/logwrite.h"
#include "store/recordsource.h"
#include "store/steppedappend.h"
#include "store/storefile.h"

namespace fp {

// A held file's bytes changed between the two reads of a whole rewrite (its CRC, which the head
// holds, came from the first): the rewrite is refused.
class TContentChanged : public std::runtime_error {
 public:
  TContentChanged() : std::runtime_error("a file's contents changed while they were read") {}
};

// An append into the gap before a record stored in steps that does not fit it (its writes or
// its commit would pass the record's frame, or leave less than an erased frame's head before
// it): refused, and cut off.
class TLogRefusal : public std::runtime_error {
 public:
  TLogRefusal()
      : std::runtime_error("the store does not fit the gap before the record stored in steps") {}
};

// The bytes record R takes in the log, as its values are now.
std::uint64_t StoredRecordLength(const std::vector<TArchiveField>& Fields,
                                 const TRecordSource& Source, std::size_t R);

// Whether appending Rows to Known should be a whole rewrite instead (TKnownLog::CompactionDue).
// Only those rows are looked at: a store costs the same however many records there are.
bool AppendCompacts(const TKnownLog& Known, const std::vector<TArchiveField>& Fields,
                    const TRecordSource& Source, const std::vector<std::size_t>& Rows);

// Appends Rows' records (each in place of where it stood) and one commit to the log that Known
// describes, after cutting a torn tail, and makes them durable with one flush. A record whose
// value cannot be read is left out (Done.Unread) and the others go on. On any failure the file
// is cut back to where the append began (and the cut flushed) before the failure is raised.
// Erasing what the commit superseded (Done.Erased) is the caller's next step.
// With Gap, a store in steps is under way past the last commit: the append goes into its gap
// instead. Nothing is cut before it (the bytes past the last commit are the stepped record's),
// a write past the gap fails the append, so does an append that would not fit the gap
// (TSteppedAppend::Fits), and the bytes a record left out wrote past the commit are zeroed
// rather than cut off (the gap must read as zeros). A failure still cuts back to where the
// append began, which ends the store in steps too: the caller abandons it.
void AppendToLog(TStoreFile& File, const TKnownLog& Known, const std::vector<TArchiveField>& Fields,
                 TRecordSource& Source, const std::vector<std::size_t>& Rows, TLogAppend& Done,
                 const TSteppedAppend* Gap = nullptr);

// Every one of Count records, from At on, to Put (which writes on from where it was): a whole
// rewrite's body. A record that cannot be read stands as before when it can (BackToStanding), is
// left out otherwise (Done.Unread). Answers where the commit goes. Raises TContentChanged when a
// record's blobs read differently the second time.
std::uint64_t RewriteRecords(const std::vector<TArchiveField>& Fields, TRecordSource& Source,
                             std::size_t Count, std::uint64_t At,
                             const std::function<void(const void*, std::size_t)>& Put,
                             TLogAppend& Done);

}  // namespace fp
