#pragma once
// One write to the log as it goes (an append, or the whole rewrite): the record frames it
// wrote, which row each one holds and its content CRC, the frames it supersedes, and its
// commit. What the rows are is the dataset's; this is what the commit says about them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "format/archivev2.h"

namespace fp {

struct TLogAppend {
  std::vector<TFileRange> Frames, Erased;
  std::vector<std::pair<std::size_t, TFileRange>> Placed;  // row, where its record went
  std::vector<std::uint32_t> Crcs;                         // each placed record's content CRC
  TCommitState Next;  // the state the commit continues from; after CommitAt, the state after it
  std::string Commit;
  // The records left out because a value could not be read, each with what its read raised.
  std::vector<std::pair<std::size_t, std::exception_ptr>> Unread;

  // Row R's record went to Frame, with content CRC Crc, in place of Replaced (Length 0: none).
  void Wrote(std::size_t R, const TFileRange& Frame, std::uint32_t Crc,
             const TFileRange& Replaced = {});
  // The commit at At that commits every frame written and supersedes Erased.
  const std::string& CommitAt(std::uint64_t At);
  // The bytes of the records written.
  std::uint64_t WrittenBytes() const;
};

}  // namespace fp
