#pragma once
// The store engine: one archive log as this program last read or wrote it, and every write to
// it (docs/architecture.md, "The store engine"). It reads a version 2 file on open (recovery),
// appends a store's records and commit, writes a whole rewrite's bytes, decides when dead space
// calls for that rewrite, and holds the one record stored in steps, if any, with its room rule.
// It owns the log as known, the torn tail the last read found, the file the last open refused
// and the store in steps; its owner (the dataset) owns the rows, which reach it only as a
// TRecordSource, and applies where each write placed them (TLogAppend::Placed).
//
// It opens nothing itself: its owner opens the archive and hands it a TStoreFile, so that it
// makes no system call and a test can play the disk under it. Errors of the file pass through;
// its own refusals (TLogRefusal, TContentChanged) the owner raises as its own errors. One thread at
// a time (the program: the main thread).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/archivev2.h"
#include "store/knownlog.h"
#include "store/logappend.h"
#include "store/recordsource.h"
#include "store/recordwrite.h"
#include "store/recovery.h"
#include "store/steppedappend.h"
#include "store/steppedcompaction.h"
#include "store/storefile.h"

namespace fp {

// A torn last store: bytes past the last commit that a crash kept from the disk in part.
struct TTornStore {
  std::uint64_t Offset = 0, Length = 0;  // where the bytes start, and how many
  // The records whose heads could be read there, in file order: each one's string values by
  // field (nullopt for null and for a blob).
  std::vector<std::vector<std::optional<std::string>>> Records;
  // The lengths of its records whose heads cannot be read, when its commit is whole
  // (TArchiveV2::TornUnnamed).
  std::vector<std::uint64_t> Unnamed;
  // What the commit's chain must come to over them (TArchiveV2::TornChain).
  std::optional<TTornChain> Chain;
};

// The reader's view of an archive file, which nothing writes while it reads. A load reads
// every record's head and values in small pieces, front to back: those come from a window read
// ahead, one call for many records, where a call each made a start with a large archive spend
// most of its time before the first commit in the kernel.
class TReadAheadSource : public TArchiveSource {
 public:
  explicit TReadAheadSource(TStoreFile& File) : file_(File), size_(File.Size()) {}
  std::uint64_t Size() const override { return size_; }
  void Read(std::uint64_t Offset, void* Data, std::size_t Size) override;

 private:
  static constexpr std::size_t Window = 256u << 10;
  TStoreFile& file_;
  std::uint64_t size_;
  std::unique_ptr<char[]> window_;
  std::uint64_t at_ = 0;
  std::size_t held_ = 0;
};

// The new file a whole rewrite writes, beside the log's, and put in its place: its owner's.
class TLogReplacement {
 public:
  virtual ~TLogReplacement() = default;
  // Appends Size bytes.
  virtual void Write(const void* Data, std::size_t Size) = 0;
  // Every byte is out: the new file takes the log's place, durably.
  virtual void Commit() = 0;
  // The log's file as it now is, opened for reads and kept by the replacement; null when there
  // is none.
  virtual TStoreFile* Reopen() = 0;
  // What was written so far on disk, so that Commit has only what came after to flush: a
  // compaction in steps writes its new file over many stores.
  virtual void Flush() {}
};

// The contents of a record stored in steps as their owner holds them (a held file, which stays
// held while the engine keeps them).
class TStepContents {
 public:
  virtual ~TStepContents() = default;
  // Size bytes from At on; answers how many it read, 0 at their end.
  virtual std::size_t ReadAt(std::uint64_t At, void* Data, std::size_t Size) = 0;
  // The bytes they take now; may raise.
  virtual std::uint64_t Size() const = 0;
};

// A store in steps that ended by itself, not asked to: its contents given back, and why (null
// when no reason is known: a store cut it off as it failed).
struct TStepsEnded {
  std::unique_ptr<TStepContents> Contents;
  std::exception_ptr Why;
};

class TLogEngine {
 public:
  // Whether the file system has room for Bytes more now, past its reserve.
  using THasRoom = std::function<bool(std::uint64_t Bytes)>;
  // Applies a write's placements to the rows, before anything that may fail after its commit.
  using TPlace = std::function<void(const TLogAppend& Done)>;

  // --- Opening --------------------------------------------------------------------------
  // Whether File, just opened under Name, is the log as known, so that its owner keeps its rows
  // unread. A torn tail the last read found counts as the file's own while it is byte for byte
  // there (the identity would change with any write): an archive layer that refuses to store
  // over it is retried on a schedule, and each retry would read the whole file again.
  bool KeepsOnOpen(TStoreFile& File, const std::filesystem::path& Name) const;
  // Whether File, opened under Name for a write, is still the log as known (bytes past the last
  // commit allowed: a torn store, or the record stored in steps).
  bool KeepsForWrite(TStoreFile& File, const std::filesystem::path& Name) const;
  // The message of the last refusal when File is that file unchanged (identity, size), so that
  // a store retried on a schedule does not read a large damaged file each time; else null.
  const std::string* RefusedBefore(TStoreFile& File, const std::filesystem::path& Name) const;
  // File under Name was refused with Message (a strict read only).
  void Refuse(TStoreFile& File, const std::filesystem::path& Name, std::string Message);
  void ClearRefusal() { refused_ = TRefusedFile{}; }
  // Reads a version 2 file (store/recovery.h): the owner makes its rows of the records. The log
  // is then known, torn tail and all, and kept when Mode is strict.
  TArchiveV2 Read(TStoreFile& File, const std::filesystem::path& Name, TReadMode Mode);
  // Nothing is known any more; a store in steps under way ends by itself, with Lost as why.
  void Forget(std::exception_ptr Lost) noexcept;
  // The file may no longer be the one known: the next open reads it again.
  void Distrust() noexcept { known_.Valid = false; }
  bool Known() const { return known_.Valid; }
  // The torn last store the last read found, which the next write cuts; null when none.
  const TTornStore* TornTail() const { return torn_.Length ? &torn_ : nullptr; }

  // --- Writing --------------------------------------------------------------------------
  // Whether the store of Rows should be the whole rewrite instead (TKnownLog::CompactionDue on
  // what File takes on disk), with HasRoom for its copy of the live records: without it the
  // store appends, as a rewrite that cannot finish would fail every store after it. Never while
  // a store in steps is under way: its bytes are in this file, past the last commit.
  bool RewriteDue(TStoreFile& File, const std::vector<TArchiveField>& Fields,
                  const TRecordSource& Source, const std::vector<std::size_t>& Rows,
                  const THasRoom& HasRoom);
  // Appends Rows' records and one commit, durably (AppendToLog; into the gap while a store in
  // steps is under way), Place applies where they went, then the frames they replaced are
  // erased. Cut: the torn tail it cut off, if any. A failure ends a store in steps and leaves
  // the log unknown; what is raised, and kept as why the store in steps was lost, is the
  // failure, or for an append refused (TLogRefusal) what Refused makes of it.
  using TRefused = std::function<std::exception_ptr(const TLogRefusal& Refusal)>;
  void Append(TStoreFile& File, const std::vector<TArchiveField>& Fields, TRecordSource& Source,
              const std::vector<std::size_t>& Rows, const TPlace& Place,
              std::optional<TTornStore>& Cut, const TRefused& Refused);
  // A whole rewrite through Out: every one of Count records and one commit, then Out put in
  // place. When it replaces the log as known (Name: its file; null for a copy elsewhere, which
  // changes nothing known), Place applies where the rows now stand, the torn tail goes with the
  // old file (Cut, when there was one), and the log is known as Out reopened it. Raises
  // TContentChanged as RewriteRecords does, before anything is put in place.
  void Rewrite(TLogReplacement& Out, const std::vector<TArchiveField>& Fields,
               TRecordSource& Source, std::size_t Count, const std::filesystem::path* Name,
               const TPlace& Place, std::optional<TTornStore>& Cut);

  // --- One record stored in steps (store/steppedappend.h) ---------------------------------
  // Its state, from its first step to its commit or its end, is all here: where its record
  // goes (TSteppedAppend), its contents (held until it ends), its strings, and how it ended.
  //
  // Begins storing a record of Strings (by field; nullopt for null and for the blob) whose blob
  // field Blob holds Contents, of Expected bytes when it begins, in File, the log as known.
  // Answers false, writing nothing, when one is under way or compaction is due; else takes
  // Contents, cuts a torn tail (Cut) and writes nothing else.
  bool BeginSteps(TStoreFile& File, const std::vector<TArchiveField>& Fields,
                  std::vector<std::optional<std::string>> Strings, std::size_t Blob,
                  std::uint64_t Expected, std::unique_ptr<TStepContents>& Contents,
                  std::optional<TTornStore>& Cut);
  bool Stepping() const { return steps_ != nullptr; }
  // Its contents; null once given back (TakeContents) or while none is under way.
  TStepContents* Contents() const { return steps_ ? steps_->Contents.get() : nullptr; }
  // Writes its next step of about Budget bytes and flushes; answers whether its contents are in
  // File whole. On failure it is over, its bytes cut off, and the failure raised.
  bool WriteStep(TStoreFile& File, std::uint64_t Budget);
  // The room rule of the gap: whether an append of records of these stored lengths
  // (StoredRecordLength), each as if it replaced a record, and its commit surely fits the gap
  // (TSteppedAppend::Fits, as the append itself asks). While none is under way there is no
  // gap, and only a store of nothing fits.
  bool GapTakes(const std::vector<std::uint64_t>& RecordLengths) const;
  bool StepsDone() const { return steps_ && steps_->Append.Done(); }
  // Gives its contents back once they are in the file whole, for the commit that follows.
  std::unique_ptr<TStepContents> TakeContents();
  // Commits it, its contents whole, as row R in place of the frame Replaced (Length 0: a new
  // row), under one flush; Place applies it: the one placed record, whose blob is the last
  // StepWritten() bytes of its frame. On failure it is over, its bytes cut off.
  void CompleteSteps(TStoreFile& File, const std::vector<TArchiveField>& Fields, std::size_t R,
                     const TFileRange& Replaced, const TPlace& Place);
  // Ends it uncommitted, File (null: not the log as known) cut back durably, its contents let
  // go; ByItself: not asked to, and they are kept for TakeStepsEnded. Never raises.
  void AbandonSteps(TStoreFile* File, bool ByItself = false) noexcept;
  // Ends it where a failure already cut it off, or a file not the log as known holds it.
  void LoseSteps() noexcept;
  // Its string values by field, and which field its blob is; valid while it is under way.
  const std::vector<std::optional<std::string>>& StepStrings() const;
  std::size_t StepBlob() const;
  // The contents written so far.
  std::uint64_t StepWritten() const { return steps_ ? steps_->Append.Written() : 0; }
  // What it still has to write: its contents' size now, less what was written. 0 while none is.
  std::uint64_t StepsLeft() const noexcept;
  // How it ended by itself (a failed store into its gap cuts it off, and a file changed by
  // someone else cannot hold it), once; nullopt while it goes on, or when it ended as asked.
  bool StepsEnded() const { return ended_.has_value(); }
  std::optional<TStepsEnded> TakeStepsEnded() noexcept;

  // --- A compaction in steps (store/steppedcompaction.h) --------------------------------
  // A compaction due (RewriteDue) of a log of more than CompactionSizes().Threshold live bytes
  // goes in steps: no store waits for the whole copy. While one is under way no whole rewrite
  // is due, and a record may begin in steps all the same.
  bool CompactsInSteps() const { return known_.LiveBytes > CompactionSizes().Threshold; }
  // Begins one into Out, kept until it ends: the header written. The store goes on as usual.
  void BeginCompaction(std::unique_ptr<TLogReplacement> Out,
                       const std::vector<TArchiveField>& Fields);
  bool Compacting() const { return compaction_ != nullptr; }
  // Ends it, its new file let go (its owner removes it). Never raises.
  void EndCompaction() noexcept;
  // Its next step over File, the log as known opened for reads, of Count rows as Source has
  // them: copies a slice and commits it in the new file, and flushes. With MayFinish (no store
  // in steps under way, no row posted and not written, no torn tail), once what is left fits
  // the step, copies all of it and answers Done: CompleteCompaction follows, once File is
  // closed. Restart: a record copied in pieces was replaced meanwhile, and it is over. A
  // failure ends it and is raised.
  TSteppedCompaction::TStep StepCompaction(TStoreFile& File, const TRecordSource& Source,
                                           std::size_t Count, bool MayFinish);
  // Puts the whole copy in the log's place; Place applies where the rows now stand, and the log
  // is known as the new file, its superseded copies still to erase (by the next store, as any
  // erase cut short). A failure leaves the log unknown, and is raised.
  void CompleteCompaction(const TRecordSource& Source, std::size_t Count, const TPlace& Place);

 private:
  // The file the last strict open refused, as it was then, and why.
  struct TRefusedFile {
    std::filesystem::path Name;
    std::string Identity;
    std::uint64_t Size = 0;
    std::string Message;
  };
  // The record stored in steps: where it goes and what it is.
  struct TSteps {
    TSteppedAppend Append;
    std::unique_ptr<TStepContents> Contents;
    std::vector<std::optional<std::string>> Strings;  // by field
    std::size_t Blob;
    std::uint64_t Expected;  // the contents' size when it began
  };

  std::optional<TTornStore> CutOff(std::uint64_t Size, std::uint64_t End);
  static TLogAppend RewriteBytes(const std::vector<TArchiveField>& Fields, TRecordSource& Source,
                                 std::size_t Count,
                                 const std::function<void(const void*, std::size_t)>& Put);
  void Rewritten(TStoreFile* File, const std::filesystem::path& Name,
                 const std::vector<TArchiveField>& Fields, const TLogAppend& Done);
  // Ends it: as asked (its contents let go), or by itself (kept with Why).
  void EndSteps() noexcept;
  void StepsCutOff(std::exception_ptr Why) noexcept;
  void Placed(const TRecordSource& Source, const TLogAppend& Done);

  TKnownLog known_;
  TTornStore torn_;
  TRefusedFile refused_;
  std::unique_ptr<TSteps> steps_;
  std::optional<TStepsEnded> ended_;
  // The compaction in steps under way: its new file, and the copy written into it.
  std::unique_ptr<TLogReplacement> compactionOut_;
  std::unique_ptr<TSteppedCompaction> compaction_;
};

}  // namespace fp
