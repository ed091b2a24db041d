#pragma once
// The store engine's writing side of the log (docs/archive-format.md, "How the program writes
// it"): writes gathered into few calls that split only at disk block boundaries, the cut of a
// torn tail, the erase of superseded frames, and when dead space calls for a whole rewrite. The
// dataset decides what to store; these decide how the bytes reach the file. One thread at a
// time per file.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/archivev2.h"
#include "store/storefile.h"

namespace fp {

// Pieces in which bytes go from file to file: memory stays bounded whatever the sizes.
constexpr std::size_t StorePiece = 1u << 20;
// The unit in which the page cache writes a file back, and a power cut keeps it from the disk.
constexpr std::uint64_t StoreDiskBlock = 4096;
// Dead space is compacted away once the file would take more than twice its live records plus
// this on disk.
constexpr std::uint64_t ArchiveCompactionFloor = 1u << 20;
// A whole rewrite of no more live bytes than this costs about what one ordinary store may (a
// hand-off holds at most 64 MiB of text): such a file is also rewritten when holes alone make
// it more than twice as large as its live records, so that its size stays bounded too.
constexpr std::uint64_t ArchiveCheapRewrite = 64u << 20;

// Gathers the writes of one append into few calls: a small file's contents, its head (written
// after them, as it holds their CRC) and the commit go out as one write. Writes that extend the
// gathered range or fall inside it are kept; anything else goes out first, and a range grown
// past StorePiece goes out up to its last disk block boundary, so memory stays bounded and no
// block of the file takes the bytes of two writes of one store: a power cut that keeps a block
// from the disk then leaves it zero in all its new part, which is how the reader tells a torn
// store. A gap is never filled: the file may already hold those bytes (a large record's
// contents went out before its head).
class TGatheredWrites {
 public:
  explicit TGatheredWrites(TStoreFile& File) : file_(File) {}
  void Put(std::uint64_t At, const void* Data, std::size_t Size);
  // Room for bytes that are known only later (a head, whose CRC follows its contents).
  void Reserve(std::uint64_t At, std::size_t Size);
  // Writes what was gathered.
  void Out();

 private:
  void OutWholeBlocks();
  TStoreFile& file_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Cuts a torn tail off (the file back to End) and makes the cut durable before anything is
// written over it: a power cut could otherwise leave the next store's missing blocks holding
// the old tail's bytes, which no reader can tell from damage. Nothing when the file ends there.
void CutTornTail(TStoreFile& File, std::uint64_t End);

// Overwrites each superseded frame in place with an erased frame of its length: one write for
// a small frame; a larger one gets its head written and the rest zeroed through
// TStoreFile::Zero, which gives its disk blocks back (a hole reads as the zeros the format
// asks for). Not flushed: the commit that superseded them names them, so an erase that a power
// cut takes back is done again by the next store, whose flush makes it durable.
void EraseFrames(TStoreFile& File, const std::vector<TFileRange>& Frames);

// Whether a file that takes OnDisk bytes on disk and would grow by Added bytes, Live of them in
// live records afterwards, should be rewritten whole instead: when it would take more than
// twice its live records plus the header and ArchiveCompactionFloor. What the disk holds, not
// the file's size: the holes of erased records and of a stored-in-steps record's gap cost
// nothing, and a whole rewrite for them would hold every store back for as long as it copies
// the live records (about a second a GiB).
bool CompactionDue(std::uint64_t OnDisk, std::uint64_t Added, std::uint64_t Live,
                   std::uint64_t HeaderEnd);

}  // namespace fp
