#pragma once
// A compaction in steps: the live records of a large log copied into a new file a slice at a
// time, between the stores that go on meanwhile, so that no store waits for the whole copy (a
// whole rewrite costs about a second a GiB). A frame does not depend on where it sits (only
// commits chain places), so each step copies live frames as raw bytes, their content CRCs
// unchanged, and ends with a commit of its own in the new file. A row whose record a store
// replaced after its copy is copied again, and the commit that holds the new copy supersedes
// the old one, as any replacing store does; the reader already drops such a copy after a crash,
// and the program erases it once the new file is in place. Once what is left to copy fits one
// step, that step brings every row up to date and the new file can replace the log. The new
// file is written on from its start and never read back: it is the caller's (a temporary file
// renamed over the log once flushed). One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/archivev2.h"
#include "store/logwrite.h"
#include "store/storefile.h"

namespace fp {

struct TCompactionSizes {
  // Above this many live bytes a compaction goes in steps; at most, one whole rewrite costs
  // about what one ordinary store may.
  std::uint64_t Threshold = ArchiveCheapRewrite;
  // The least one step copies; a step copies at least twice what the stores since the last one
  // appended, so that the copy keeps ahead of them.
  std::uint64_t Step = 16u << 20;
};
// The sizes in use; tests make them small.
TCompactionSizes& CompactionSizes();

class TSteppedCompaction {
 public:
  // Writes Size bytes on at the end of the new file.
  using TPut = std::function<void(const void* Data, std::size_t Size)>;
  // Row R's frame in the log as it stands now; Length 0: not in the file.
  using TFrameOf = std::function<TFileRange(std::size_t R)>;
  enum class TStep {
    Going,    // more steps to come
    Done,     // every row's record is copied as it stands, and committed: the file is whole
    Restart,  // a record being copied in pieces was replaced meanwhile: the copy is of no use
  };

  // Begins the new file with Header, through Put.
  TSteppedCompaction(const std::string& Header, TPut Put);
  TSteppedCompaction(const TSteppedCompaction&) = delete;
  TSteppedCompaction& operator=(const TSteppedCompaction&) = delete;

  // The stores since the last step appended Bytes to the log.
  void Appended(std::uint64_t Bytes) { appended_ += Bytes; }
  // One step over the log Log, whose rows are Count: copies about a step's worth of the frames
  // not yet copied as they stand, then commits them. With MayFinish, and once what is left fits
  // this step, copies all of it and answers Done. A failed read or write raises; the copy is
  // then of no use.
  TStep Step(TStoreFile& Log, std::size_t Count, const TFrameOf& FrameOf, bool MayFinish);

  // Once Done: where row R's record stands in the new file.
  const TFileRange& CopyOf(std::size_t R) const { return copies_[R].Copy; }
  // The state after the new file's last commit, and that commit's bytes.
  const TCommitState& Last() const { return last_; }
  const std::string& LastCommit() const { return lastCommit_; }
  // The copies that later commits of the new file superseded: erased once it is in place.
  const std::vector<TFileRange>& Superseded() const { return superseded_; }
  // The bytes of the live copies' frames.
  std::uint64_t LiveBytes() const;

 private:
  struct TCopy {
    TFileRange Source, Copy;
  };
  void Put(const void* Data, std::size_t Size);
  void Out();
  // Copies Length bytes of the log from Offset on.
  void CopyBytes(TStoreFile& Log, std::uint64_t Offset, std::uint64_t Length);
  // Row R's frame Source is now copied whole, from Start on.
  void Copied(std::size_t R, const TFileRange& Source, std::uint64_t Start);
  void CommitBatch();
  std::optional<TStep> CopyPiece(TStoreFile& Log, const TFrameOf& FrameOf, std::uint64_t Budget,
                                 std::uint64_t& Copied);
  bool LastPassFits(std::size_t Count, const TFrameOf& FrameOf, std::uint64_t Room) const;
  void BeginPieces(TStoreFile& Log, const TFileRange& Frame, std::uint64_t Room);

  TPut put_;
  std::vector<std::uint8_t> gathered_;
  std::uint64_t end_ = 0;  // where the new file ends, gathered bytes included
  std::vector<TCopy> copies_;
  std::size_t cursor_ = 0;  // the next row this pass looks at
  // A frame too large for one step, copied in pieces: its row, source and what is written.
  bool partial_ = false;
  std::size_t partialRow_ = 0;
  TFileRange partialSource_;
  std::uint64_t partialStart_ = 0, partialDone_ = 0;
  std::vector<TFileRange> frames_, erased_;  // since the new file's last commit
  TCommitState last_;
  std::string lastCommit_;
  std::vector<TFileRange> superseded_;
  std::uint64_t appended_ = 0;
};

}  // namespace fp
