#pragma once
// The log as a dataset last read or wrote it: what lets a later open keep the rows it holds
// instead of reading the file again, and what the next append continues from. A file is kept
// only while it is provably the same one: its identity (which changes with its write time), a
// size no smaller than the last commit's end, and the last commit's closing bytes (its chain
// and CRC, which follow from everything before them).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "format/archivev2.h"
#include "store/storefile.h"

namespace fp {

struct TKnownLog {
  bool Valid = false;
  std::filesystem::path Name;
  std::string Identity;
  std::string Header;
  std::string LastCommit;  // the last commit's closing bytes, or the header's when there is none
  TCommitState Last;
  std::uint64_t HeaderEnd = 0;
  // The bytes of the live records' frames, for the compaction's measure.
  std::uint64_t LiveBytes = 0;
  // The bytes the file took on disk when a store last looked (TStoreFile::Allocated), for the
  // same measure; 0: not looked at, and the end of the last commit stands for it.
  std::uint64_t OnDisk = 0;
  // Superseded ranges that the next write erases (an erase cut short earlier).
  std::vector<TFileRange> Unerased;
  // While a store in steps is under way: the end of what it wrote past the last commit, where
  // the file ends (store/steppedappend.h); 0 when none is.
  std::uint64_t SteppedEnd = 0;

  // Where the file ends as this log knows it.
  std::uint64_t End() const { return std::max(Last.End, SteppedEnd); }

  // Whether File, opened under Name, is still this log; AllowTail: bytes past its end (a torn
  // store, which the next append cuts) do not count against it.
  bool Keeps(TStoreFile& File, const std::filesystem::path& Name, bool AllowTail) const;
  // The log now ends with the commit that Last describes, as File holds it.
  void CommittedIn(TStoreFile& File, const TCommitState& Last);
  // The same, from the commit's bytes as they were written.
  void Committed(const TCommitState& Last, const std::string& Commit);
  // A live record of Length bytes now stands where one of Replaced bytes stood (0: none).
  void Placed(std::uint64_t Length, std::uint64_t Replaced);
  // Overwrites the frames the last commit superseded with erased frames (EraseFrames), after
  // that commit's flush, so that no disk can keep an erase without the commit that names it.
  // Not flushed on its own: a second flush would double the cost of every replacing store, and
  // an erase that a power cut takes back is found by the next load (the commit names what it
  // replaced) and done again, its durability coming with the next store's one flush. Should it
  // fail, they stay in Unerased for the next write. The erase changes the file's time, which is
  // taken again.
  void EraseSuperseded(TStoreFile& File, const std::vector<TFileRange>& Superseded);
  // Whether an append of Added bytes, which leaves Live bytes in live records, should be a whole
  // rewrite instead: CompactionDue on what the file takes on disk (OnDisk), or, for a file of
  // no more than ArchiveCheapRewrite live bytes, on its size as well.
  bool CompactionDue(std::uint64_t Added, std::uint64_t Live) const;
};

}  // namespace fp
