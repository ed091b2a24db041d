#pragma once
// A large record stored in steps while the log goes on taking ordinary commits
// (docs/archive-format.md, "How the program writes it"). Let E be the end of the last commit
// when it begins: the record's frame is placed at E + G, past a gap of G bytes that is never
// written (a hole reads as zeros), and its contents are streamed there step by step, each step
// flushed; its head is written last, as for any large record. Small appends meanwhile go into
// the gap with ordinary commits (AppendToLog with the gap's end as its bound). Completion
// covers what is left of the gap with one erased frame (its zeros are the hole), writes the
// head and one commit of both, and flushes once. No new frame and no new format version: a
// reader sees an erased frame and a record. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/archivev2.h"
#include "store/knownlog.h"
#include "store/logappend.h"
#include "store/storefile.h"

namespace fp {

// How large a file is stored in steps, and in what steps. Tests make them small.
struct TStepSizes {
  std::uint64_t Threshold = 64u << 20;  // a lone file larger than this goes in steps
  std::uint64_t Step = 16u << 20;       // the contents one step writes, about
  std::uint64_t MinGap = 8u << 20, MaxGap = 256u << 20;
  // The gap before a record of Size bytes of contents: a quarter of it, within the bounds, so
  // that a 64 MiB batch of small files fits the gap of a 256 MiB file and what is left of it
  // (dead space, an erased frame) stays under a quarter of the record.
  std::uint64_t GapFor(std::uint64_t Size) const;
};
// The sizes in force. Set them only while no store runs.
TStepSizes& StepSizes();

class TSteppedAppend {
 public:
  // Reads Size bytes of the contents from At on; answers how many it read, 0 at their end.
  using TRead = std::function<std::size_t(std::uint64_t At, void* Data, std::size_t Size)>;

  // A record of about Expected bytes of contents, after a head of HeadLength bytes, in a log
  // whose last commit ends at Base.
  TSteppedAppend(std::uint64_t Base, std::uint64_t Expected, std::uint64_t HeadLength);

  // Where the record's frame goes: the end of the gap.
  std::uint64_t FrameAt() const { return frameAt_; }
  // Just past what the log holds of it (the head's room and the contents written so far);
  // FrameAt before the first step.
  std::uint64_t End() const;
  // The contents written, and their CRC so far.
  std::uint64_t Written() const { return written_; }
  std::uint32_t Crc() const { return crc_; }
  // Whether every byte of the contents is in the log (the read reached their end).
  bool Done() const { return done_; }

  // Whether an append to the gap that ends at End (its commit included) fits: it does not pass
  // FrameAt and leaves either nothing or room for an erased frame's head before it.
  bool Fits(std::uint64_t End) const;

  // Writes the next step: contents from Read up to the first multiple of StoreDiskBlock at
  // least Budget bytes on (or their end), the first step the head's room before them, then
  // flushes. Answers Done(). On failure the caller abandons the store.
  bool Step(TStoreFile& File, const TRead& Read, std::uint64_t Budget);

  // Commits the record once Done(): an erased frame over what the gap has left from the end of
  // Known's last commit, the head (Lengths and Strings as RecordHeadV2 takes them, the blob's
  // length Written()), one commit of both that supersedes Replaced (Length 0: nothing) and
  // Known's unerased ranges, and one flush. Done tells what the commit holds: row R's record
  // placed, and what is to be erased. On failure the file is cut back to the end of Known's
  // last commit (the cut flushed) and the failure raised.
  void Complete(TStoreFile& File, const TKnownLog& Known, const std::vector<TArchiveField>& Fields,
                const std::vector<std::optional<std::uint64_t>>& Lengths,
                const std::vector<std::string>& Strings, std::size_t R, const TFileRange& Replaced,
                TLogAppend& Done) const;

 private:
  std::uint64_t frameAt_;
  std::uint64_t expected_;
  std::uint64_t headLength_;
  std::uint64_t written_ = 0;
  std::uint32_t crc_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// Ends a store in steps that will not be committed: the file cut back to End (the end of the
// last commit) and the cut made durable, so that nothing of it is left for a reader to take
// for a torn store.
void AbandonSteppedAppend(TStoreFile& File, std::uint64_t End);

}  // namespace fp
