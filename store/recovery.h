#pragma once
// The store engine's recovery rule (docs/archive-format.md, "Reading a file"): which of a
// version 2 log's records are live, whether what follows the last sound commit is the last
// store torn by a crash or damage, and, surveyed, every record of a damaged file whose own
// checks hold. The frames' bytes are the codec's (format/archivev2.h). Any thread; no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/archivev2.h"

namespace fp {

// Where the file was found damaged, and the record's key (its first string value) when its
// head could be read.
struct TArchiveDamage {
  std::uint64_t Offset = 0;
  std::string What;
  std::optional<std::string> Key;
};

// The frames of a torn tail whose commit is whole, as far as they can be told, and what the
// commit's chain over them comes to: with it, a run of records whose heads cannot be read can be
// split at the lengths of the records the folder's files would make, where the chain proves the
// split (JudgeTornTail).
struct TTornChain {
  struct TPart {
    TFileRange Range;
    // A run of one or more records whose heads cannot be read, and not all zeros.
    bool Unnamed = false;
  };
  std::vector<TPart> Parts;    // in file order, up to the commit
  std::uint32_t Previous = 0;  // the chain of the last commit before the tail
  std::uint64_t CommitAt = 0;
  std::uint32_t Chain = 0;  // the tail's commit's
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
  // In a torn tail whose commit is whole (its flush may have returned), the frame lengths of the
  // records whose heads cannot be read, in file order; 0 where the commit's chain does not prove
  // the frame's length. An all-zero frame there may be an erased one and is not listed.
  std::vector<std::uint64_t> TornUnnamed;
  // When TornUnnamed holds a length the chain does not prove (a 0): the tail's frames as read.
  std::optional<TTornChain> TornChain;
  // Surveyed only (see ReadArchiveV2): every place found damaged.
  std::vector<TArchiveDamage> Damage;
};

// How the reader treats damage: Strict raises TArchiveFormatError at the first; Survey notes
// it, goes on with the next frame whose own checks hold, and keeps every record that is whole
// (of two under one key, the later, the other noted), a torn tail's whole records among them
// (each newer than a committed record of its key, which it then takes the place of).
enum class TReadMode { Strict, Survey };

// Reads a version 2 file. Every length is checked against the file's size before anything is
// read or allocated for it. A last store that a crash kept from the disk in part is a torn tail
// and ignored, what it superseded staying live (Last.End tells where it starts); anything else
// that fails is damage (docs/archive-format.md, "Reading a file", has the rule), and so are two
// live records under one key. Time in proportion to the file, whatever the damage. With
// CheckContent the blob values' CRCs (and the erased frames' zeros) are checked too, reading every
// byte; without, only heads and commits are.
TArchiveV2 ReadArchiveV2(TArchiveSource& Source, TReadMode Mode, bool CheckContent);

// What the folder beside the archive holds, as the rule for a torn tail asks it.
struct TTailFolder {
  // Whether the text file at a record's exact name is there.
  std::function<bool(std::string_view Name)> Holds;
  // The lengths of the records the text files there would make (see TextRecordLength), one
  // for each file.
  std::function<std::vector<std::uint64_t>()> Lengths;
};

// What the program does with a torn tail (and holdtext verify says it will do): it cuts it only
// while it can be the last store cut short before its flush returned. Such a store has all its
// text files still in the folder, as a store deletes them only after that flush; one that is
// gone means the tail is not what it seems and may hold that file's only copy: damage, refused
// and left for salvage.
struct TTornVerdict {
  bool Cut = true;
  // The exact names of the tail's records whose text files are not in the folder.
  std::vector<std::string> Gone;
  // Records of a store whose commit is whole, whose heads cannot be read, and that no text file
  // in the folder would make (each file making one), or whose length the commit does not prove.
  std::size_t Unaccounted = 0;
  // The records whose heads cannot be read, each one's length as proved (0 where unproved): a
  // run the chain proves split at the folder's record lengths counts as its records.
  std::vector<std::uint64_t> Unnamed;
};
// Names: each record of the tail whose head could be read, its exact name (nullopt when it keeps
// none); Unnamed: TArchiveV2::TornUnnamed; Chain: TArchiveV2::TornChain. A run of records whose
// heads cannot be read is split where the commit's chain proves it at lengths of the records the
// folder's files make, each file one record; the search for that split is bounded, and a run it
// does not prove within the bound stays unaccounted.
TTornVerdict JudgeTornTail(const std::vector<std::optional<std::string>>& Names,
                           const std::vector<std::uint64_t>& Unnamed,
                           const std::optional<TTornChain>& Chain, const TTailFolder& Folder);

// The length of the record the program writes for a text file whose path has PathLength bytes
// and whose contents have Size, in an archive of FieldCount fields (the key, the contents and,
// from three fields on, the exact name, as long as the key).
std::uint64_t TextRecordLength(std::size_t FieldCount, std::uint64_t PathLength,
                               std::uint64_t Size);

}  // namespace fp
