#pragma once
// Version 2 of the archive file: a header, then frames appended one after the other, made
// durable by commit frames. docs/archive-format.md describes the bytes; the constants here are
// the numbers it names. The reader sees the file through TArchiveSource, so that it reads in
// pieces and never needs the whole file in memory. Any thread; no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/archivefile.h"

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
// String values are also read into Bytes (they sit in the record's head, which is read anyway).
struct TStoredValue {
  bool Null = true;
  std::uint64_t Offset = 0, Length = 0;
  std::string Bytes;
};

struct TStoredRecord {
  TFileRange Frame;
  std::uint32_t ContentCrc = 0;
  std::vector<TStoredValue> Values;  // one per field
};

// Where the file was found damaged, and the record's key (its first string value) when its
// head could be read.
struct TArchiveDamage {
  std::uint64_t Offset = 0;
  std::string What;
  std::optional<std::string> Key;
};

struct TCommitState {
  std::uint64_t Sequence = 0;
  std::uint64_t End = 0;  // just past the last commit, or the header's end before any
  std::uint32_t Chain = 0;
};

struct TArchiveV2 {
  std::vector<TArchiveField> Fields;
  std::uint64_t HeaderEnd = 0;
  // The committed records that no later commit superseded, in file order.
  std::vector<TStoredRecord> Records;
  // Ranges that a commit superseded but that are not yet an erased frame (an erase was cut
  // short): the next store erases them again.
  std::vector<TFileRange> Unerased;
  TCommitState Last;
  // A torn last store (the bytes from Last.End to the file's end, which the next store cuts):
  // the records whose heads could be read there, string values only, in file order. Empty
  // when the file ends at Last.End or was found damaged.
  std::vector<TStoredRecord> TornRecords;
  // Surveyed only (see ReadArchiveV2): every place found damaged.
  std::vector<TArchiveDamage> Damage;
};

// How the reader treats damage: Strict raises TArchiveFormatError at the first; Survey notes
// it, goes on with the next frame whose own checks hold, and keeps every record that is whole
// (of two under one key, the later, the other noted).
enum class TReadMode { Strict, Survey };

// Answers the format version of a file that starts with the magic, or nothing for one that does
// not (or is too short to tell).
std::optional<std::uint32_t> ArchiveVersionOf(TArchiveSource& Source);

// Reads a version 2 file. Every length is checked against the file's size before anything is
// read or allocated for it. A last store that a crash kept from the disk in part is a torn tail
// and ignored, what it superseded staying live (Last.End tells where it starts); anything else
// that fails is damage (docs/archive-format.md, "Reading a file", has the rule), and so are two
// live records under one key. Time in proportion to the file, whatever the damage. With
// CheckContent the blob values' CRCs (and the erased frames' zeros) are checked too, reading every
// byte; without, only heads and commits are.
TArchiveV2 ReadArchiveV2(TArchiveSource& Source, TReadMode Mode, bool CheckContent);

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

// A commit frame at Offset that commits Frames (every frame since the previous commit, in
// order) and supersedes Erased. Sets State to the state after it.
std::string CommitV2(TCommitState& State, std::uint64_t Offset,
                     const std::vector<TFileRange>& Frames, const std::vector<TFileRange>& Erased);

// The head of an erased frame of Length bytes in all (at least ErasedHeadBytes); zeros fill
// the rest.
std::string ErasedHeadV2(std::uint64_t Length);
