#include "store/knownlog.h"

#include <algorithm>

#include "store/logwrite.h"

namespace fp {

namespace {

constexpr std::uint64_t ClosingBytes = 16;

}  // namespace

bool TKnownLog::Keeps(TStoreFile& File, const std::filesystem::path& FileName,
                      bool AllowTail) const {
  const std::uint64_t Size = File.Size();
  if (!Valid || Name != FileName || File.Identity() != Identity || Size < Last.End ||
      (!AllowTail && Size != End()) || Size < End())
    return false;
  std::string Now(LastCommit.size(), '\0');
  File.ReadAt(Last.End - LastCommit.size(), Now.data(), Now.size());
  return Now == LastCommit;
}

void TKnownLog::CommittedIn(TStoreFile& File, const TCommitState& State) {
  Last = State;
  // A log shorter than ClosingBytes is remembered whole, which also keeps the offset below from
  // going under zero.
  const std::uint64_t Closing = std::min(State.End, ClosingBytes);
  LastCommit.assign(static_cast<std::size_t>(Closing), '\0');
  File.ReadAt(State.End - Closing, LastCommit.data(), LastCommit.size());
}

void TKnownLog::Committed(const TCommitState& State, const std::string& Commit) {
  Last = State;
  LastCommit = Commit.substr(Commit.size() - std::min<std::size_t>(Commit.size(), ClosingBytes));
}

void TKnownLog::Placed(std::uint64_t Length, std::uint64_t Replaced) {
  LiveBytes += Length;
  // Added first, then reduced by at most what is there: 100 live bytes with Placed(40, 60) become
  // 80, and the count can't wrap.
  LiveBytes -= std::min(LiveBytes, Replaced);
}

void TKnownLog::EraseSuperseded(TStoreFile& File, const std::vector<TFileRange>& Superseded) {
  if (Superseded.empty()) return;
  try {
    EraseFrames(File, Superseded);
  } catch (...) {
    Unerased = Superseded;
    throw;
  }
  Unerased.clear();
  Identity = File.Identity();
}

bool TKnownLog::CompactionDue(std::uint64_t Added, std::uint64_t Live) const {
  // A larger file keeps its holes: rewriting it would hold every store back for as long as it
  // copies its live records, and holes cost the disk nothing.
  // Never more than the end: a file system that allocates ahead of a growing file (XFS) must
  // not make a compaction due.
  const std::uint64_t Taken = OnDisk ? std::min(OnDisk, Last.End) : Last.End;
  return fp::CompactionDue(Taken, Added, Live, HeaderEnd) ||
         (Live <= ArchiveCheapRewrite && fp::CompactionDue(Last.End, Added, Live, HeaderEnd));
}

}  // namespace fp
