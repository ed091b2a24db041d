#pragma once
// The store engine's recovery rule (docs/archive-format.md, "Reading a file"): which of a
// version 2 log's records are live, whether what follows the last sound commit is the last
// store torn by a crash or damage, and, surveyed, every record of a damaged file whose own
// checks hold. The frames' bytes are the codec's (format/archivev2.h). Any thread; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/archivev2.h"

// Where the file was found damaged, and the record's key (its first string value) when its
// head could be read.
struct TArchiveDamage {
  std::uint64_t Offset = 0;
  std::string What;
  std::optional<std::string> Key;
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

// Reads a version 2 file. Every length is checked against the file's size before anything is
// read or allocated for it. A last store that a crash kept from the disk in part is a torn tail
// and ignored, what it superseded staying live (Last.End tells where it starts); anything else
// that fails is damage (docs/archive-format.md, "Reading a file", has the rule), and so are two
// live records under one key. Time in proportion to the file, whatever the damage. With
// CheckContent the blob values' CRCs (and the erased frames' zeros) are checked too, reading every
// byte; without, only heads and commits are.
TArchiveV2 ReadArchiveV2(TArchiveSource& Source, TReadMode Mode, bool CheckContent);
