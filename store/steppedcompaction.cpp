#include "store/steppedcompaction.h"

#include <algorithm>

#include "store/logappend.h"

namespace fp {

TCompactionSizes& CompactionSizes() {
  static TCompactionSizes Sizes;
  return Sizes;
}

TSteppedCompaction::TSteppedCompaction(const std::string& Header, TPut Put) : put_(std::move(Put)) {
  last_ = {0, Header.size(), HeaderCrcV2(Header)};
  this->Put(Header.data(), Header.size());
  Out();
}

void TSteppedCompaction::Put(const void* Data, std::size_t Size) {
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  gathered_.insert(gathered_.end(), Bytes, Bytes + Size);
  end_ += Size;
  if (gathered_.size() >= StorePiece) Out();
}

void TSteppedCompaction::Out() {
  if (gathered_.empty()) return;
  put_(gathered_.data(), gathered_.size());
  gathered_.clear();
}

void TSteppedCompaction::CopyBytes(TStoreFile& Log, std::uint64_t Offset, std::uint64_t Length) {
  std::vector<std::uint8_t> Piece;
  for (std::uint64_t Done = 0; Done < Length;) {
    const std::size_t Count =
        static_cast<std::size_t>(std::min<std::uint64_t>(StorePiece, Length - Done));
    Piece.resize(Count);
    Log.ReadAt(Offset + Done, Piece.data(), Count);
    Put(Piece.data(), Count);
    Done += Count;
  }
}

void TSteppedCompaction::Copied(std::size_t R, const TFileRange& Source, std::uint64_t Start) {
  TCopy& Copy = copies_[R];
  // The copy it had is superseded by the commit that holds this one, which follows it.
  if (Copy.Copy.Length) {
    erased_.push_back(Copy.Copy);
    superseded_.push_back(Copy.Copy);
  }
  Copy = {Source, {Start, Source.Length}};
  frames_.push_back(Copy.Copy);
}

void TSteppedCompaction::CommitBatch() {
  TLogAppend Batch;
  Batch.Next = last_;
  Batch.Frames = std::move(frames_);
  Batch.Erased = std::move(erased_);
  const std::string& Commit = Batch.CommitAt(end_);
  Put(Commit.data(), Commit.size());
  Out();
  last_ = Batch.Next;
  lastCommit_ = Commit;
  frames_.clear();
  erased_.clear();
}

TSteppedCompaction::TStep TSteppedCompaction::Step(TStoreFile& Log, std::size_t Count,
                                                   const TFrameOf& FrameOf, bool MayFinish) {
  // Rows only ever come after the others; fewer is a log this copy does not describe.
  if (Count < copies_.size()) return TStep::Restart;
  copies_.resize(Count);
  const std::uint64_t Budget = std::max(CompactionSizes().Step, 2 * appended_);
  appended_ = 0;
  std::uint64_t Copied = 0;
  if (partial_)
    if (const std::optional<TStep> Piece = CopyPiece(Log, FrameOf, Budget, Copied)) return *Piece;
  bool Finish = false;
  if (cursor_ >= Count && Copied < Budget) {
    // A pass is over: another one copies what the stores replaced or added since, or, when
    // that fits what this step may still copy, the last one does, and the file is whole.
    Finish = MayFinish && LastPassFits(Count, FrameOf, Budget - Copied);
    cursor_ = 0;
  }
  for (; cursor_ < Count && (Finish || Copied < Budget); ++cursor_) {
    const TFileRange Frame = FrameOf(cursor_);
    if (Frame.Length == 0 || Frame == copies_[cursor_].Source) continue;
    if (!Finish && Frame.Length > Budget - Copied) {
      // Too large for what is left of this step: copied whole by the next, which a store can
      // replace it before at no cost.
      if (Frame.Length <= Budget) break;
      BeginPieces(Log, Frame, Budget - Copied);
      return TStep::Going;
    }
    const std::uint64_t Start = end_;
    CopyBytes(Log, Frame.Offset, Frame.Length);
    Copied += Frame.Length;
    this->Copied(cursor_, Frame, Start);
  }
  if (!frames_.empty() || (Finish && lastCommit_.empty())) CommitBatch();
  Out();
  return Finish ? TStep::Done : TStep::Going;
}

std::optional<TSteppedCompaction::TStep> TSteppedCompaction::CopyPiece(TStoreFile& Log,
                                                                       const TFrameOf& FrameOf,
                                                                       std::uint64_t Budget,
                                                                       std::uint64_t& Copied) {
  // Its bytes in the log are gone once its record was replaced: what is copied of it is not
  // a frame, and no commit may follow it.
  if (FrameOf(partialRow_) != partialSource_) return TStep::Restart;
  const std::uint64_t Now = std::min(partialSource_.Length - partialDone_, Budget);
  CopyBytes(Log, partialSource_.Offset + partialDone_, Now);
  partialDone_ += Now;
  Copied += Now;
  if (partialDone_ < partialSource_.Length) {
    Out();
    return TStep::Going;
  }
  partial_ = false;
  this->Copied(partialRow_, partialSource_, partialStart_);
  return std::nullopt;
}

bool TSteppedCompaction::LastPassFits(std::size_t Count, const TFrameOf& FrameOf,
                                      std::uint64_t Room) const {
  std::uint64_t Left = 0;
  for (std::size_t R = 0; R < Count; ++R) {
    const TFileRange Frame = FrameOf(R);
    if (Frame.Length == 0) return false;  // a row not in the file yet
    if (Frame != copies_[R].Source) Left += Frame.Length;
  }
  return Left <= Room;
}

// Too large for any step: the frames before it are committed, and it is copied in pieces from
// now on, Room bytes of it by this step.
void TSteppedCompaction::BeginPieces(TStoreFile& Log, const TFileRange& Frame, std::uint64_t Room) {
  if (!frames_.empty()) CommitBatch();
  partial_ = true;
  partialRow_ = cursor_;
  partialSource_ = Frame;
  partialStart_ = end_;
  partialDone_ = Room;
  CopyBytes(Log, Frame.Offset, partialDone_);
  ++cursor_;
  Out();
}

std::uint64_t TSteppedCompaction::LiveBytes() const {
  std::uint64_t Bytes = 0;
  for (const TCopy& Copy : copies_) Bytes += Copy.Copy.Length;
  return Bytes;
}

}  // namespace fp
