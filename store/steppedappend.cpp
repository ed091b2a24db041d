#include "store/steppedappend.h"

#include <algorithm>
#include <memory>

#include "format/crc32c.h"
#include "store/logwrite.h"

namespace fp {

std::uint64_t TStepSizes::GapFor(std::uint64_t Size) const {
  return std::clamp(Size / 4, MinGap, std::max(MinGap, MaxGap));
}

TStepSizes& StepSizes() {
  static TStepSizes Sizes;
  return Sizes;
}

namespace {

std::uint64_t BlockUp(std::uint64_t At) {
  return (At + StoreDiskBlock - 1) / StoreDiskBlock * StoreDiskBlock;
}

}  // namespace

TSteppedAppend::TSteppedAppend(std::uint64_t Base, std::uint64_t Expected, std::uint64_t HeadLength)
    // At a block's start: the head's block then holds nothing of the gap's.
    : frameAt_(
          BlockUp(Base + std::max<std::uint64_t>(StepSizes().GapFor(Expected), ErasedHeadBytes))),
      expected_(Expected),
      headLength_(HeadLength) {}

std::uint64_t TSteppedAppend::End() const {
  return started_ ? frameAt_ + headLength_ + written_ : frameAt_;
}

bool TSteppedAppend::Fits(std::uint64_t End) const {
  return End <= frameAt_ && (End == frameAt_ || frameAt_ - End >= ErasedHeadBytes);
}

bool TSteppedAppend::Step(TStoreFile& File, const TRead& Read, std::uint64_t Budget) {
  if (done_) return true;
  TGatheredWrites Gathered(File);
  if (!started_) {
    // Zeros where the head goes: a head not yet written reads as four zero bytes of tag.
    Gathered.Reserve(frameAt_, static_cast<std::size_t>(headLength_));
    started_ = true;
  }
  const std::uint64_t Target = std::max(
      (End() + std::max<std::uint64_t>(Budget, 1)) / StoreDiskBlock * StoreDiskBlock, End() + 1);
  const std::unique_ptr<std::uint8_t[]> Buffer(new std::uint8_t[StorePiece]);
  while (End() < Target) {
    const std::size_t Want =
        static_cast<std::size_t>(std::min<std::uint64_t>(StorePiece, Target - End()));
    const std::size_t Got = Read(written_, Buffer.get(), Want);
    if (Got == 0) {
      done_ = true;
      break;
    }
    crc_ = Crc32c(crc_, Buffer.get(), Got);
    Gathered.Put(End(), Buffer.get(), Got);
    written_ += Got;
  }
  // The contents as large as expected: one look tells whether they end there, so that the last
  // step is not one that writes nothing.
  if (!done_ && written_ >= expected_) {
    std::uint8_t Probe = 0;
    if (Read(written_, &Probe, 1) == 0)
      done_ = true;
    else {
      crc_ = Crc32c(crc_, &Probe, 1);
      Gathered.Put(End(), &Probe, 1);
      ++written_;
    }
  }
  Gathered.Out();
  // Each step durable on its own: the flush of a small store's commit in the gap, and the
  // completion's, never have more than a step of contents to put on disk.
  File.Flush();
  return done_;
}

void TSteppedAppend::Complete(TStoreFile& File, const TKnownLog& Known,
                              const std::vector<TArchiveField>& Fields,
                              const std::vector<std::optional<std::uint64_t>>& Lengths,
                              const std::vector<std::string>& Strings, std::size_t R,
                              const TFileRange& Replaced, TLogAppend& Done) const {
  const std::uint64_t Start = Known.Last.End;
  Done.Erased = Known.Unerased;
  Done.Next = Known.Last;
  try {
    if (Start < frameAt_) {
      const std::string Erased = ErasedHeadV2(frameAt_ - Start);
      File.WriteAt(Start, Erased.data(), Erased.size());
      Done.Frames.push_back({Start, frameAt_ - Start});
    }
    const std::string Head = RecordHeadV2(Fields, Lengths, Strings, crc_);
    File.WriteAt(frameAt_, Head.data(), Head.size());
    const std::uint64_t End = frameAt_ + Head.size() + written_;
    Done.Wrote(R, {frameAt_, End - frameAt_}, crc_, Replaced);
    Done.CommitAt(End);
    File.WriteAt(End, Done.Commit.data(), Done.Commit.size());
    File.Flush();
  } catch (...) {
    try {
      AbandonSteppedAppend(File, Start);
    } catch (...) {
    }
    throw;
  }
}

void AbandonSteppedAppend(TStoreFile& File, std::uint64_t End) {
  File.Cut(End);
  File.Flush();
}

}  // namespace fp
