#include "store/logwrite.h"

#include <algorithm>

namespace fp {

void TGatheredWrites::Put(std::uint64_t At, const void* Data, std::size_t Size) {
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  // With bytes 100 to 149 gathered, a Put at 150 extends them and one at 120 overwrites; at 99 or
  // 151 the buffer goes out first.
  if (!bytes_.empty() && (At < start_ || At > start_ + bytes_.size())) Out();
  if (bytes_.empty()) start_ = At;
  const std::size_t From = static_cast<std::size_t>(At - start_);
  // Large contents take a piece and the block it leaves behind at once: growing by doubling
  // would hold the old buffer and the new one together for a moment.
  if (const std::size_t Need = From + Size; Need > bytes_.capacity())
    bytes_.reserve(Need <= (64u << 10) ? std::max(Need, 2 * bytes_.capacity())
                                       : std::max(Need, StorePiece + std::size_t{StoreDiskBlock}));
  if (From + Size > bytes_.size()) bytes_.resize(From + Size);
  std::copy(Bytes, Bytes + Size, bytes_.begin() + static_cast<std::ptrdiff_t>(From));
  if (bytes_.size() >= StorePiece) OutWholeBlocks();
}

void TGatheredWrites::Reserve(std::uint64_t At, std::size_t Size) {
  const std::vector<std::uint8_t> Room(Size);
  Put(At, Room.data(), Room.size());
}

void TGatheredWrites::OutWholeBlocks() {
  // With start_ 5000 and 1048576 bytes gathered, the end is 1053576 and the boundary 1052672:
  // 1047672 bytes go out and 904 stay.
  const std::uint64_t Boundary = (start_ + bytes_.size()) / StoreDiskBlock * StoreDiskBlock;
  if (Boundary <= start_) return Out();
  const std::size_t Count = static_cast<std::size_t>(Boundary - start_);
  file_.WriteAt(start_, bytes_.data(), Count);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(Count));
  start_ = Boundary;
}

void TGatheredWrites::Out() {
  if (bytes_.empty()) return;
  file_.WriteAt(start_, bytes_.data(), bytes_.size());
  bytes_.clear();
}

void CutTornTail(TStoreFile& File, std::uint64_t End) {
  if (File.Size() == End) return;
  File.Cut(End);
  File.Flush();
}

void EraseFrames(TStoreFile& File, const std::vector<TFileRange>& Frames) {
  for (const TFileRange& Range : Frames) {
    const std::string Head = ErasedHeadV2(Range.Length);
    // A frame with no whole disk block past its head: one write, the zeros with the head.
    if (Range.Length < Head.size() + 2 * StoreDiskBlock) {
      TGatheredWrites Erase(File);
      Erase.Put(Range.Offset, Head.data(), Head.size());
      Erase.Reserve(Range.Offset + Head.size(),
                    static_cast<std::size_t>(Range.Length - Head.size()));
      Erase.Out();
      continue;
    }
    // A larger one gives its blocks back: writing its zeros would cost as long as writing the
    // record did, and leave the dead space on disk until a whole rewrite.
    File.WriteAt(Range.Offset, Head.data(), Head.size());
    File.Zero(Range.Offset + Head.size(), Range.Length - Head.size());
  }
}

bool CompactionDue(std::uint64_t OnDisk, std::uint64_t Added, std::uint64_t Live,
                   std::uint64_t HeaderEnd) {
  // 64: room for the commit.
  return OnDisk + Added + 64 > 2 * Live + HeaderEnd + ArchiveCompactionFloor;
}

}  // namespace fp
