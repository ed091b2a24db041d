/*
 * Decides from a cached picture of one archive log whether its file must be read again, and
 * carries out writes so that picture and bytes change together. Read fills known_ and torn_.
 * Append, Rewrite, CompleteSteps and CompleteCompaction write, let Place move the rows, then
 * record the new last commit. Where an outcome is in doubt known_.Valid is cleared, which sends
 * the next open back to Read. A store in steps (steps_) and a compaction in steps (compaction_,
 * compactionOut_) span many calls, with ordinary appends allowed between them.
 */
#include "store/logengine.h"

#include <algorithm>
#include <utility>

#include "store/logwrite.h"
#include "store/recordwrite.h"

namespace fp {

// --- Opening ------------------------------------------------------------------------------

bool TLogEngine::KeepsOnOpen(TStoreFile& File, const std::filesystem::path& Name) const {
  // The tail must start exactly at the last commit and reach exactly to the end of the file. With
  // a commit ending at 1000 and a tail of 300, only a size of 1300 counts as the same tail.
  const bool SameTail =
      torn_.Length && torn_.Offset == known_.Last.End && File.Size() == torn_.Offset + torn_.Length;
  return known_.Keeps(File, Name, SameTail);
}

bool TLogEngine::KeepsForWrite(TStoreFile& File, const std::filesystem::path& Name) const {
  return known_.Keeps(File, Name, true);
}

const std::string* TLogEngine::RefusedBefore(TStoreFile& File,
                                             const std::filesystem::path& Name) const {
  // An empty message means no refusal is on record, so Refuse must be given a message that says
  // something.
  if (refused_.Message.empty() || refused_.Name != Name || refused_.Identity != File.Identity() ||
      refused_.Size != File.Size())
    return nullptr;
  return &refused_.Message;
}

void TLogEngine::Refuse(TStoreFile& File, const std::filesystem::path& Name, std::string Message) {
  refused_ = {Name, File.Identity(), File.Size(), std::move(Message)};
}

namespace {

// The torn records' string values by field, as a cut tail reports them.
std::vector<std::vector<std::optional<std::string>>> TornStrings(const TArchiveV2& Read) {
  std::vector<std::vector<std::optional<std::string>>> Records;
  const std::size_t Count = Read.Fields.size();
  for (const TStoredRecord& Record : Read.TornRecords) {
    // Every field starts as nullopt and stays so for a null, a blob, or a field the record has no
    // value for.
    std::vector<std::optional<std::string>> Values(Count);
    for (std::size_t I = 0; I < Count && I < Record.Values.size(); ++I)
      if (Read.Fields[I].Type == ArchiveTypeString && !Record.Values[I].Null)
        Values[I] = std::string(Record.Values[I].Bytes);
    Records.push_back(std::move(Values));
  }
  return Records;
}

}  // namespace

void TReadAheadSource::Read(std::uint64_t Offset, void* Data, std::size_t Size) {
  // Reads of 64 KiB or more (Window / 4) gain nothing from the window and go straight to the file.
  // So do reads past the end, which leaves the error to the file. Comparing Size with size_ -
  // Offset, after Offset is checked, keeps the test from overflowing.
  if (Size >= Window / 4 || Offset > size_ || Size > size_ - Offset) {
    file_.ReadAt(Offset, Data, Size);
    return;
  }
  if (Offset < at_ || Offset + Size > at_ + held_) {
    if (!window_) window_ = std::make_unique<char[]>(Window);
    // Emptied before the read, so that if ReadAt raises, the half-filled window is not taken for
    // file contents by a later call.
    held_ = 0;
    at_ = Offset;
    // The window is cut short at the end of the file: at offset 299000 of 300000 it holds 1000
    // bytes. It still covers the request, which was checked above to end within the file.
    const std::size_t Count =
        static_cast<std::size_t>(std::min<std::uint64_t>(Window, size_ - Offset));
    file_.ReadAt(Offset, window_.get(), Count);
    held_ = Count;
  }
  std::copy_n(window_.get() + (Offset - at_), Size, static_cast<char*>(Data));
}

TArchiveV2 TLogEngine::Read(TStoreFile& File, const std::filesystem::path& Name, TReadMode Mode) {
  TReadAheadSource Source(File);
  TArchiveV2 Read = ReadArchiveV2(Source, Mode, true);
  known_ = TKnownLog{};
  // Only whole frames of live records count here. The header is kept apart in HeaderEnd, and
  // RewriteDue adds the two.
  for (const TStoredRecord& Record : Read.Records) known_.LiveBytes += Record.Frame.Length;
  // Moved out of the result, as are the torn tail's lengths and chain below: callers find them in
  // the engine, not in the archive returned.
  known_.Unerased = std::move(Read.Unerased);
  torn_ = TTornStore{};
  if (File.Size() > Read.Last.End)
    torn_ = {Read.Last.End, File.Size() - Read.Last.End, TornStrings(Read),
             std::move(Read.TornUnnamed), std::move(Read.TornChain)};
  known_.Header = ArchiveHeaderV2(Read.Fields);
  known_.HeaderEnd = Read.HeaderEnd;
  known_.CommittedIn(File, Read.Last);
  known_.Identity = File.Identity();
  known_.Name = Name;
  // Kept only when no survey dropped anything.
  known_.Valid = Mode == TReadMode::Strict;
  return Read;
}

// The store in steps is ended first, while its contents can still be handed to ended_. The refusal
// on record is left alone, since it concerns a file that was never known.
void TLogEngine::Forget(std::exception_ptr Lost) noexcept {
  // What it wrote can no longer be placed: the file is not provably the one it wrote to.
  if (steps_) StepsCutOff(std::move(Lost));
  // Its copy describes a log no longer known.
  EndCompaction();
  known_ = TKnownLog{};
  torn_ = TTornStore{};
}

// What a write that ends the file at End cuts off of a file of Size bytes: the torn store the
// last read found, or (a tail that came after it, which only an append cut short and failed to
// cut off can leave) bytes of which nothing is known.
std::optional<TTornStore> TLogEngine::CutOff(std::uint64_t Size, std::uint64_t End) {
  // With End 1000 and a torn tail of 300 found there, a Size of 1300 hands over that tail with its
  // records. A Size of 1400 gives a bare tail of 400 bytes, as the records read no longer account
  // for all of it.
  std::optional<TTornStore> Cut;
  if (Size > End) {
    if (torn_.Length && torn_.Offset == End && torn_.Offset + torn_.Length == Size)
      Cut = std::move(torn_);
    else
      Cut = TTornStore{End, Size - End, {}, {}, {}};
  }
  // Forgotten in either case: the write that follows removes these bytes, and a stale tail would
  // make KeepsOnOpen compare against something gone.
  torn_ = TTornStore{};
  return Cut;
}

// --- Writing ------------------------------------------------------------------------------

bool TLogEngine::RewriteDue(TStoreFile& File, const std::vector<TArchiveField>& Fields,
                            const TRecordSource& Source, const std::vector<std::size_t>& Rows,
                            const THasRoom& HasRoom) {
  // A compaction in steps under way is all the compaction there is until it ends.
  if (steps_ || compaction_) return false;
  // Measured anew each time, because the compaction test weighs the space the file takes on disk
  // now.
  known_.OnDisk = File.Allocated();
  if (!AppendCompacts(known_, Fields, Source, Rows)) return false;
  // What the copy writes: the live records, those posted now in place of theirs.
  std::uint64_t Bytes = known_.LiveBytes + known_.HeaderEnd;
  // A replaced row's old frame is still within LiveBytes, so both versions are counted. With 1000
  // live bytes, a header of 50 and a new record of 300, room for 1350 is asked.
  for (const std::size_t R : Rows) Bytes += StoredRecordLength(Fields, Source, R);
  return HasRoom(Bytes);
}

// Must run before Place: Source.Frame(R) has to give the frame being replaced, and Place moves the
// row to its new one.
void TLogEngine::Placed(const TRecordSource& Source, const TLogAppend& Done) {
  for (const auto& [R, Frame] : Done.Placed) known_.Placed(Frame.Length, Source.Frame(R).Length);
}

void TLogEngine::Append(TStoreFile& File, const std::vector<TArchiveField>& Fields,
                        TRecordSource& Source, const std::vector<std::size_t>& Rows,
                        const TPlace& Place, std::optional<TTornStore>& Cut,
                        const TRefused& Refused) {
  TLogAppend Done;
  // Held rather than thrown on at once, so that a refusal and any other error go through the same
  // cleanup below.
  std::exception_ptr Failure;
  try {
    // While a store in steps is under way, what follows the last commit is its own.
    if (!steps_) Cut = CutOff(File.Size(), known_.Last.End);
    AppendToLog(File, known_, Fields, Source, Rows, Done, steps_ ? &steps_->Append : nullptr);
  } catch (const TLogRefusal& Refusal) {
    Failure = Refused(Refusal);
  } catch (...) {
    Failure = std::current_exception();
  }
  if (Failure) {
    known_.Valid = false;
    // The failed append cut the file back to the last commit, and the stepped bytes with it.
    if (steps_) StepsCutOff(Failure);
    EndCompaction();
    std::rethrow_exception(Failure);
  }
  // The compaction under way is told how much the log grew, since these bytes landed in the file
  // it is copying.
  if (compaction_) compaction_->Appended(Done.WrittenBytes());
  Placed(Source, Done);
  // The commit is durable by now, so the rows are moved before anything else here can fail.
  Place(Done);
  known_.Committed(Done.Next, Done.Commit);
  known_.Identity = File.Identity();
  // Comes last, when the new commit no longer needs the old frames. An erase cut short leaves
  // frames in Unerased for a later store.
  known_.EraseSuperseded(File, Done.Erased);
}

TLogAppend TLogEngine::RewriteBytes(const std::vector<TArchiveField>& Fields, TRecordSource& Source,
                                    std::size_t Count,
                                    const std::function<void(const void*, std::size_t)>& Put) {
  const std::string Header = ArchiveHeaderV2(Fields);
  // Put only appends, so the pieces go out in file order: header, records, commit. A header of 50
  // bytes and 400 bytes of records put the commit at 450.
  Put(Header.data(), Header.size());
  TLogAppend Done;
  const std::uint64_t End = RewriteRecords(Fields, Source, Count, Header.size(), Put, Done);
  Done.Next = {0, Header.size(), HeaderCrcV2(Header)};
  Done.CommitAt(End);
  Put(Done.Commit.data(), Done.Commit.size());
  return Done;
}

void TLogEngine::Rewrite(TLogReplacement& Out, const std::vector<TArchiveField>& Fields,
                         TRecordSource& Source, std::size_t Count,
                         const std::filesystem::path* Name, const TPlace& Place,
                         std::optional<TTornStore>& Cut) {
  const TLogAppend Done = RewriteBytes(
      Fields, Source, Count, [&Out](const void* Data, std::size_t Size) { Out.Write(Data, Size); });
  // Not known until it is read back: a commit that fails after the rename leaves the new file.
  if (Name) {
    known_.Valid = false;
    EndCompaction();
  }
  Out.Commit();
  // A copy elsewhere ends here, with the rows, the torn tail and the known log untouched.
  if (!Name) return;
  // The sizes passed are the tail's own, so CutOff hands over the tail with its records and not a
  // bare range.
  if (torn_.Length) Cut = CutOff(torn_.Offset + torn_.Length, torn_.Offset);
  Place(Done);
  Rewritten(Out.Reopen(), *Name, Fields, Done);
}

void TLogEngine::Rewritten(TStoreFile* File, const std::filesystem::path& Name,
                           const std::vector<TArchiveField>& Fields, const TLogAppend& Done) {
  // A fresh file holds each record once, so there are no replaced frames left to erase.
  known_.Unerased.clear();
  known_.LiveBytes = Done.WrittenBytes();
  // Without a reopened file the log stays invalid, as Rewrite left it, and the next open reads it.
  if (!File) return;
  known_.Name = Name;
  known_.Identity = File->Identity();
  known_.Header = ArchiveHeaderV2(Fields);
  known_.HeaderEnd = known_.Header.size();
  known_.Committed(Done.Next, Done.Commit);
  // Trusted only when the file ends right at its commit; a byte more or less means it is not what
  // was written.
  known_.Valid = File->Size() == Done.Next.End;
}

// --- One record stored in steps -----------------------------------------------------------

bool TLogEngine::BeginSteps(TStoreFile& File, const std::vector<TArchiveField>& Fields,
                            std::vector<std::optional<std::string>> Strings, std::size_t Blob,
                            std::uint64_t Expected, std::unique_ptr<TStepContents>& Contents,
                            std::optional<TTornStore>& Cut) {
  if (steps_) return false;
  std::vector<std::string> Values;
  // Strings is indexed by field, so it must have an entry for each of Fields.
  for (std::size_t I = 0; I < Fields.size(); ++I)
    if (Strings[I] && Fields[I].Type == ArchiveTypeString) Values.push_back(*Strings[I]);
  const std::uint64_t HeadLength = RecordHeadLength(Fields, Values);
  // What the gap leaves is dead space: it counts against the compaction's measure like any
  // (a hole where the file system has them, which costs it nothing; counted all the same).
  const std::uint64_t Length = HeadLength + Expected;
  known_.OnDisk = File.Allocated();
  // The gap counts as dead space beside the record itself. While a compaction in steps is already
  // under way the test is skipped, as another could not start.
  if (!compaction_ &&
      known_.CompactionDue(Length + StepSizes().GapFor(Expected), known_.LiveBytes + Length))
    return false;
  Cut = CutOff(File.Size(), known_.Last.End);
  CutTornTail(File, known_.Last.End);
  known_.Identity = File.Identity();
  // Contents is moved only here, so every return of false above leaves it with the caller.
  steps_.reset(new TSteps{TSteppedAppend(known_.Last.End, Expected, HeadLength),
                          std::move(Contents), std::move(Strings), Blob, Expected});
  // The end of an earlier store in steps, if nobody took it, is dropped so that it is not mistaken
  // for this one's.
  ended_.reset();
  return true;
}

// A store in steps must be under way. The size and identity are recorded after each step, because
// the step's own write changes the file and KeepsForWrite would otherwise see a stranger's.
bool TLogEngine::WriteStep(TStoreFile& File, std::uint64_t Budget) {
  // Given back for the commit: nothing is left to read.
  if (!steps_->Contents) return steps_->Append.Done();
  try {
    TStepContents& Contents = *steps_->Contents;
    const bool Done = steps_->Append.Step(
        File,
        [&Contents](std::uint64_t At, void* Data, std::size_t Size) {
          return Contents.ReadAt(At, Data, Size);
        },
        Budget);
    known_.SteppedEnd = steps_->Append.End();
    known_.Identity = File.Identity();
    return Done;
  } catch (...) {
    // The caller learns of this end from the exception, so the contents are let go and nothing is
    // left for TakeStepsEnded.
    AbandonSteps(&File);
    throw;
  }
}

bool TLogEngine::GapTakes(const std::vector<std::uint64_t>& RecordLengths) const {
  // No store in steps, no gap: only a store of nothing fits it.
  if (!steps_) return RecordLengths.empty();
  std::uint64_t End = known_.Last.End;
  for (const std::uint64_t Length : RecordLengths) End += Length;
  // The commit is sized as if every record replaced one. Records of 200 and 300 after a commit at
  // 1000 end at 1500, and the commit must then have room for two more erasures than Unerased
  // holds.
  return steps_->Append.Fits(End + CommitLengthV2(known_.Unerased.size() + RecordLengths.size()));
}

void TLogEngine::CompleteSteps(TStoreFile& File, const std::vector<TArchiveField>& Fields,
                               std::size_t R, const TFileRange& Replaced, const TPlace& Place) {
  const TSteps& Steps = *steps_;
  std::vector<std::optional<std::uint64_t>> Lengths(Fields.size());
  std::vector<std::string> Values;
  for (std::size_t I = 0; I < Fields.size(); ++I) {
    if (I == Steps.Blob) {
      // The length written, not Expected: the contents may have changed in size since the store
      // began.
      Lengths[I] = Steps.Append.Written();
    } else if (Steps.Strings[I] && Fields[I].Type == ArchiveTypeString) {
      Lengths[I] = Steps.Strings[I]->size();
      Values.push_back(*Steps.Strings[I]);
    }
  }
  TLogAppend Done;
  try {
    Steps.Append.Complete(File, known_, Fields, Lengths, Values, R, Replaced, Done);
  } catch (...) {
    known_.Identity = File.Identity();
    EndSteps();
    throw;
  }
  // Replaced.Length is 0 for a new row, so nothing is then taken off the live bytes.
  known_.Placed(Done.Placed.front().second.Length, Replaced.Length);
  Place(Done);
  known_.Committed(Done.Next, Done.Commit);
  known_.Identity = File.Identity();
  // Steps refers into what is freed here and must not be used after this line.
  EndSteps();
  known_.EraseSuperseded(File, Done.Erased);
}

std::unique_ptr<TStepContents> TLogEngine::TakeContents() {
  // Until the whole blob is in the file the contents are still needed by WriteStep, so the caller
  // gets null.
  if (!StepsDone()) return nullptr;
  return std::move(steps_->Contents);
}

void TLogEngine::AbandonSteps(TStoreFile* File, bool ByItself) noexcept {
  if (!steps_) return;
  try {
    if (File) {
      AbandonSteppedAppend(*File, known_.Last.End);
      known_.Identity = File->Identity();
    } else {
      known_.Valid = false;
    }
  } catch (...) {
    // The next read takes what is left for a torn store.
    known_.Valid = false;
  }
  // Ended by itself, the contents go to ended_ with no reason; ended on request, they are simply
  // destroyed.
  if (ByItself)
    StepsCutOff(nullptr);
  else
    EndSteps();
}

// Touches no file. Any stepped bytes still there lie past the last commit, and the next read finds
// them as a torn tail.
void TLogEngine::LoseSteps() noexcept {
  known_.Valid = false;
  EndSteps();
}

const std::vector<std::optional<std::string>>& TLogEngine::StepStrings() const {
  return steps_->Strings;
}

std::size_t TLogEngine::StepBlob() const { return steps_->Blob; }

std::uint64_t TLogEngine::StepsLeft() const noexcept {
  if (!steps_) return 0;
  // The size at the start stands in when the contents were given back or cannot tell their size
  // now.
  std::uint64_t Size = steps_->Expected;
  try {
    if (steps_->Contents) Size = steps_->Contents->Size();
  } catch (...) {
  }
  const std::uint64_t Written = steps_->Append.Written();
  // Contents that shrank must not wrap the unsigned difference: a size of 500 with 600 written
  // gives 0.
  return Size > Written ? Size - Written : 0;
}

std::optional<TStepsEnded> TLogEngine::TakeStepsEnded() noexcept {
  std::optional<TStepsEnded> Ended = std::move(ended_);
  // A moved-from optional still counts as holding a value, so without the reset StepsEnded would
  // go on answering true.
  ended_.reset();
  return Ended;
}

void TLogEngine::EndSteps() noexcept {
  steps_.reset();
  known_.SteppedEnd = 0;
}

void TLogEngine::StepsCutOff(std::exception_ptr Why) noexcept {
  // Contents already given back belong to the commit under way, which tells its own end.
  if (steps_->Contents) ended_ = TStepsEnded{std::move(steps_->Contents), std::move(Why)};
  EndSteps();
}

// --- A compaction in steps --------------------------------------------------------------

void TLogEngine::BeginCompaction(std::unique_ptr<TLogReplacement> Out,
                                 const std::vector<TArchiveField>& Fields) {
  // The lambda below refers to the object, not to the pointer, so it stays good when Out is moved
  // into compactionOut_.
  TLogReplacement& New = *Out;
  compaction_ = std::make_unique<TSteppedCompaction>(
      ArchiveHeaderV2(Fields),
      [&New](const void* Data, std::size_t Size) { New.Write(Data, Size); });
  compactionOut_ = std::move(Out);
}

void TLogEngine::EndCompaction() noexcept {
  // The copy goes first, as its writer refers to the replacement.
  compaction_.reset();
  compactionOut_.reset();
}

TSteppedCompaction::TStep TLogEngine::StepCompaction(TStoreFile& File, const TRecordSource& Source,
                                                     std::size_t Count, bool MayFinish) {
  TSteppedCompaction::TStep Step = TSteppedCompaction::TStep::Restart;
  try {
    Step = compaction_->Step(
        File, Count, [&Source](std::size_t R) { return Source.Frame(R); }, MayFinish);
    // Needed only while steps remain: after Done, Commit puts the rest on disk, and after Restart
    // the new file is dropped.
    if (Step == TSteppedCompaction::TStep::Going) compactionOut_->Flush();
  } catch (...) {
    EndCompaction();
    throw;
  }
  if (Step == TSteppedCompaction::TStep::Restart) EndCompaction();
  return Step;
}

void TLogEngine::CompleteCompaction(const TRecordSource& Source, std::size_t Count,
                                    const TPlace& Place) {
  // Taken out of the members first, so that no compaction is under way any more even if Commit
  // raises.
  const std::unique_ptr<TSteppedCompaction> Copy = std::move(compaction_);
  const std::unique_ptr<TLogReplacement> Out = std::move(compactionOut_);
  // Cleared before Commit, which may fail with the new file already in the log's place.
  known_.Valid = false;
  Out->Commit();
  TLogAppend Done;
  for (std::size_t R = 0; R < Count; ++R) {
    Done.Placed.push_back({R, Copy->CopyOf(R)});
    // A row without a known checksum still gets an entry, which keeps Crcs in step with Placed.
    Done.Crcs.push_back(Source.StandingCrc(R).value_or(0));
  }
  // Done before Reopen, so the rows already point into the new file if that fails.
  Place(Done);
  known_.LiveBytes = Copy->LiveBytes();
  known_.Unerased = Copy->Superseded();
  // The old file's figure no longer applies; RewriteDue and BeginSteps measure again before they
  // use it.
  known_.OnDisk = 0;
  TStoreFile* File = Out->Reopen();
  if (!File) return;
  known_.Identity = File->Identity();
  known_.Committed(Copy->Last(), Copy->LastCommit());
  known_.Valid = File->Size() == known_.Last.End;
}

}  // namespace fp
