/*
 * Gathers bytes in one contiguous buffer that starts at file offset start_, and uses it to erase
 * frames. The caller must finish with Out, as destroying the gatherer writes nothing.
 */
#include "store/logwrite.h"

#include <algorithm>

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
    TGatheredWrites Erase(File);
    const std::string Head = ErasedHeadV2(Range.Length);
    Erase.Put(Range.Offset, Head.data(), Head.size());
    // The head is already in place, so zeros start after it and run to the frame's end, a piece at
    // a time.
    for (std::uint64_t Done = Head.size(); Done < Range.Length;) {
      const std::size_t Count =
          static_cast<std::size_t>(std::min<std::uint64_t>(StorePiece, Range.Length - Done));
      Erase.Reserve(Range.Offset + Done, Count);
      Done += Count;
    }
    Erase.Out();
  }
}

bool CompactionDue(std::uint64_t End, std::uint64_t Added, std::uint64_t Live,
                   std::uint64_t HeaderEnd) {
  // 64: room for the commit.
  return End + Added + 64 > 2 * Live + HeaderEnd + ArchiveCompactionFloor;
}
