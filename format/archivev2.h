#pragma once
// Version 2 of the archive file: a header, then frames appended one after the other, made
// durable by commit frames: the codec, each part's bytes to write and each part's own checks to
// read. docs/archive-format.md describes the bytes; the constants here are the numbers it names.
// The reader sees the file through TArchiveSource, so that it reads in pieces and never needs
// the whole file in memory. Any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/archivefile.h"

namespace fp {

constexpr std::uint32_t ArchiveVersion2 = 2;
// The frame tags as little-endian u32: the file holds the ASCII bytes "RCD1", "CMT1", "DEL1".
constexpr std::uint32_t FrameRecord = 0x31444352, FrameCommit = 0x31544D43,
                        FrameErased = 0x314C4544;
// tag, head-crc, content-crc: what a record takes besides its value lengths and values.
constexpr std::size_t RecordFixedBytes = 4 + 4 + 4;
// tag, length, crc: the head of an erased frame, which zeros fill up to its length.
constexpr std::size_t ErasedHeadBytes = 4 + 8 + 4;

// The longest value a record takes: far below 2^64, so that no offset or sum of lengths in a
// file can overflow.
constexpr std::uint64_t ArchiveMaxValueLength = std::uint64_t{1} << 62;

// A piece of the file: where it starts and how long it is.
struct TFileRange {
  std::uint64_t Offset = 0, Length = 0;
  bool operator==(const TFileRange&) const = default;
};

// What the reader reads from: a file's bytes by offset. Read raises whatever its I/O raises;
// REQUIRES Offset + Size <= Size().
class TArchiveSource {
 public:
  virtual ~TArchiveSource() = default;
  virtual std::uint64_t Size() const = 0;
  virtual void Read(std::uint64_t Offset, void* Data, std::size_t Size) = 0;
};

// A value of a record as the file holds it: null, or Length bytes at Offset in the file.
// String values also carry their bytes (they sit in the record's head, which is read anyway):
// Bytes points into the TStoredValues it was taken from, valid while that is unchanged.
struct TStoredValue {
  bool Null = true;
  std::uint64_t Offset = 0, Length = 0;
  std::string_view Bytes;
};

// A record's values in one allocation, since reading a large archive holds every record at
// once: the count, each value's offset and length (the null length for a null), then the
// bytes of its string values. Moving it keeps the bytes where they are.
class TStoredValues {
 public:
  TStoredValues() = default;
  TStoredValues(const TStoredValues& Other) { *this = Other; }
  TStoredValues(TStoredValues&&) noexcept = default;
  TStoredValues& operator=(const TStoredValues& Other);
  TStoredValues& operator=(TStoredValues&&) noexcept = default;
  // Copies each value, with its Bytes for a string value.
  void Assign(const std::vector<TStoredValue>& Values);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  TStoredValue operator[](std::size_t I) const;
  // Frees the values.
  void clear() { data_.reset(); }

 private:
  std::size_t BlockSize() const;
  std::unique_ptr<char[]> data_;
};

struct TStoredRecord {
  TFileRange Frame;
  std::uint32_t ContentCrc = 0;
  TStoredValues Values;  // one per field
};

struct TCommitState {
  std::uint64_t Sequence = 0;
  std::uint64_t End = 0;  // just past the last commit, or the header's end before any
  std::uint32_t Chain = 0;
};

// Answers the format version of a file that starts with the magic, or nothing for one that does
// not (or is too short to tell).
std::optional<std::uint32_t> ArchiveVersionOf(TArchiveSource& Source);

// --- Reading: each part's own checks ---------------------------------------------------------
// What the frames mean together (which store is torn, what is damage, which records are live)
// is the store engine's recovery rule, store/recovery.h; these check only a part's own bytes.

// A version 2 file's header: its definitions, where it ends and its CRC (which starts the
// chain of commits).
struct TArchiveHeaderV2 {
  std::vector<TArchiveField> Fields;
  std::uint64_t End = 0;
  std::uint32_t Crc = 0;
};
// Reads the header in pieces, each length checked before it is read; raises
// TArchiveFormatError for anything wrong in it.
TArchiveHeaderV2 ReadHeaderV2(TArchiveSource& Source);

// One frame as found at an offset: its kind and length when its own checks hold.
struct TFrameV2 {
  std::uint32_t Tag = 0;
  bool Sound = false;
  std::uint64_t Length = 0;  // 0 when not even the length could be trusted
  std::string What;          // why it is not sound
  bool PastEnd = false;      // it would run past the end of the file
  TStoredRecord Record;      // a record whose head held
  bool HeadSound = false;
  std::vector<TFileRange> Erased;  // a commit's
  TCommitState Commit;             // a commit's sequence, end and chain
};

// Parses the frame at any offset of a version 2 file whose definitions are Fields, and finds
// where a frame's tag stands. Every length is checked against the file's size before anything
// is read or allocated for it. Fields must outlive the reader.
class TFrameReaderV2 {
 public:
  TFrameReaderV2(TArchiveSource& Source, const std::vector<TArchiveField>& Fields);
  ~TFrameReaderV2();
  TFrameReaderV2(const TFrameReaderV2&) = delete;
  TFrameReaderV2& operator=(const TFrameReaderV2&) = delete;

  // Set while a torn tail's heads are listed: a record cut short in its blobs keeps its head.
  bool HeadsOnly = false;

  // The frame at At; with Content, a record's blob values are checked against its content
  // CRC, and an erased frame's zeros, reading every byte.
  TFrameV2 Parse(std::uint64_t At, bool Content);
  // The first offset at or after From where one of Tags' four bytes stand, or the file's size.
  // Reads in pieces that start small and double, so that a hit close by costs little.
  std::uint64_t Find(std::uint64_t From, std::initializer_list<std::uint32_t> Tags);
  std::uint64_t Size() const { return size_; }

 private:
  std::string Read(std::uint64_t Offset, std::uint64_t Count);
  TFrameV2& ParseRecord(TFrameV2& Frame, std::uint64_t At, std::uint64_t Left, bool Content);
  TFrameV2& ParseErased(TFrameV2& Frame, std::uint64_t At, std::uint64_t Left, bool Content);
  TFrameV2& ParseCommit(TFrameV2& Frame, std::uint64_t At, std::uint64_t Left);

  TArchiveSource& source_;
  const std::vector<TArchiveField>& fields_;
  std::uint64_t size_;
  std::unique_ptr<char[]> buffer_;
};

// Checks a record's blob values against its content CRC, reading them in pieces; answers
// whether they match.
bool RecordContentSound(TArchiveSource& Source, const std::vector<TArchiveField>& Fields,
                        const TStoredRecord& Record);

// --- Writing: the bytes of each part, for the store to put in place --------------------------

// Magic, version 2, the definitions and the header's CRC.
std::string ArchiveHeaderV2(const std::vector<TArchiveField>& Fields);
// The CRC-32C of a header, which starts the chain of commits.
std::uint32_t HeaderCrcV2(const std::string& Header);

// A record's head: tag, head-crc, one length per value (ArchiveNullLength for null), the
// content CRC and the string values' bytes. Lengths holds each value's length or nullopt for
// null; Strings the string fields' values in field order (blob fields skipped). The blob
// bytes follow the head in field order.
std::string RecordHeadV2(const std::vector<TArchiveField>& Fields,
                         const std::vector<std::optional<std::uint64_t>>& Lengths,
                         const std::vector<std::string>& Strings, std::uint32_t ContentCrc);
// The length of the head RecordHeadV2 gives for these values.
std::uint64_t RecordHeadLength(const std::vector<TArchiveField>& Fields,
                               const std::vector<std::string>& Strings);

// The bytes of a commit frame that supersedes Erased ranges: its fixed fields and 16 a range.
std::uint64_t CommitLengthV2(std::size_t Erased);
// A commit frame at Offset that commits Frames (every frame since the previous commit, in
// order) and supersedes Erased. Sets State to the state after it.
std::string CommitV2(TCommitState& State, std::uint64_t Offset,
                     const std::vector<TFileRange>& Frames, const std::vector<TFileRange>& Erased);
// The chain a commit at CommitOffset carries: the CRC of the one before it, then the place and
// length of every frame it commits.
std::uint32_t ChainV2(std::uint32_t Previous, const std::vector<TFileRange>& Frames,
                      std::uint64_t CommitOffset);
// The same chain fed one frame at a time, so that a reader holds no list of a commit's frames
// (a whole rewrite's one commit holds every record).
class TChainV2 {
 public:
  void Add(const TFileRange& Frame);
  // The chain of a commit at CommitOffset that follows the commit whose chain is Previous.
  std::uint32_t Of(std::uint32_t Previous, std::uint64_t CommitOffset) const;

 private:
  std::uint32_t crc_ = 0;  // of the frames' places and lengths alone
  std::uint64_t bytes_ = 0;
};

// The head of an erased frame of Length bytes in all (at least ErasedHeadBytes); zeros fill
// the rest.
std::string ErasedHeadV2(std::uint64_t Length);

}  // namespace fp
