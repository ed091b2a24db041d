#include "store/recovery.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/keyindex.h"
#include "store/logwrite.h"

namespace fp {

namespace {

[[noreturn]] void Refuse(const std::string& Reason) { throw TArchiveFormatError(Reason); }

std::string Offset(std::uint64_t At) { return "offset " + std::to_string(At); }

// The unit in which a power cut keeps writes from the disk: a page of the file's cache.
constexpr std::uint64_t DiskBlock = StoreDiskBlock;

// The frames of the log as the recovery rule walks them: each frame parsed by the codec, and
// the three looks past a frame that fails: whether a later commit superseded it, whether a disk
// block of it reads as zeros, and where the next frame whose head holds starts.
class TWalker {
 public:
  TWalker(TArchiveSource& Source, const std::vector<TArchiveField>& Fields)
      : source_(Source), frames_(Source, Fields), size_(Source.Size()) {}

  TFrameV2 Parse(std::uint64_t At, bool Content) { return frames_.Parse(At, Content); }
  void HeadsOnly(bool Only) { frames_.HeadsOnly = Only; }

  // The length of the frame at At as a commit after it lists it superseded, if one does: an
  // erase cut short leaves such a frame failing its checks, and it is dead space. The commits
  // are found by one pass over the rest of the file, the first time one is asked for, and
  // indexed by what they superseded; only those whose own checks hold count.
  std::optional<std::uint64_t> SupersededAt(std::uint64_t At) {
    if (!indexed_) {
      indexed_ = true;
      for (std::uint64_t Candidate = At + 1;
           (Candidate = frames_.Find(Candidate, {FrameCommit})) < size_; ++Candidate) {
        const TFrameV2 Frame = frames_.Parse(Candidate, false);
        if (!Frame.Sound) continue;
        for (const TFileRange& Range : Frame.Erased)
          superseded_.emplace(Range.Offset, std::pair{Range.Length, Candidate});
      }
    }
    const auto [First, Last] = superseded_.equal_range(At);
    for (auto It = First; It != Last; ++It)
      if (It->second.second > At && It->second.first >= ErasedHeadBytes &&
          It->second.first <= size_ - At)
        return It->second.first;
    return std::nullopt;
  }

  // Whether a disk block (4 KiB, at a multiple of its size) that overlaps [From, To) reads as
  // zeros in all of its part from Floor on: what a write the disk never got leaves.
  bool ZeroBlockIn(std::uint64_t From, std::uint64_t To, std::uint64_t Floor) {
    if (!buffer_) buffer_.reset(new char[DiskBlock]);
    for (std::uint64_t Block = From / DiskBlock * DiskBlock; Block < To; Block += DiskBlock) {
      const std::uint64_t Begin = std::max(Block, Floor);
      const std::uint64_t End = std::min(Block + DiskBlock, size_);
      if (Begin >= End || Begin >= To || End <= From) continue;
      source_.Read(Begin, buffer_.get(), static_cast<std::size_t>(End - Begin));
      if (std::all_of(buffer_.get(), buffer_.get() + (End - Begin), [](char C) { return C == 0; }))
        return true;
    }
    return false;
  }

  // Whether the Length bytes at At all read as zeros.
  bool AllZeros(std::uint64_t At, std::uint64_t Length) {
    if (!buffer_) buffer_.reset(new char[DiskBlock]);
    for (std::uint64_t Done = 0; Done < Length;) {
      const std::size_t Count = static_cast<std::size_t>(std::min(Length - Done, DiskBlock));
      source_.Read(At + Done, buffer_.get(), Count);
      if (!std::all_of(buffer_.get(), buffer_.get() + Count, [](char C) { return C == 0; }))
        return false;
      Done += Count;
    }
    return true;
  }

  // The next offset after At where a frame's own head checks hold, or the file's size.
  std::uint64_t Resync(std::uint64_t At) {
    for (std::uint64_t Candidate = At + 1;
         (Candidate = frames_.Find(Candidate, {FrameRecord, FrameErased, FrameCommit})) < size_;
         ++Candidate) {
      const TFrameV2 Frame = frames_.Parse(Candidate, false);
      if (Frame.Sound || Frame.HeadSound) return Candidate;
    }
    return size_;
  }

 private:
  TArchiveSource& source_;
  TFrameReaderV2 frames_;
  std::uint64_t size_;
  std::unique_ptr<char[]> buffer_;  // one disk block
  bool indexed_ = false;
  // Superseded offset to its length and the offset of the commit that lists it.
  std::unordered_multimap<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> superseded_;
};

// The key of a record: its first string value, which the program's archive keeps unique. Valid
// while the record is.
std::optional<std::string_view> KeyOf(const std::vector<TArchiveField>& Fields,
                                      const TStoredRecord& Record) {
  for (std::size_t I = 0; I < Fields.size() && I < Record.Values.size(); ++I)
    if (Fields[I].Type == ArchiveTypeString)
      return Record.Values[I].Null ? std::nullopt
                                   : std::optional<std::string_view>(Record.Values[I].Bytes);
  return std::nullopt;
}

// The live records by offset, in file order. They come in rising offsets, so a sorted vector
// holds them with nothing more per record (a large archive's read holds every record at once);
// one that goes is marked, its frame's length 0, and left out at the end.
class TLiveRecords {
 public:
  void Add(TStoredRecord&& Record) {
    const std::uint64_t At = Record.Frame.Offset;
    if (records_.empty() || records_.back().Frame.Offset < At) {
      records_.push_back(std::move(Record));
      return;
    }
    const auto It = Lower(At);
    if (It == records_.end() || It->Frame.Offset != At) records_.insert(It, std::move(Record));
  }
  // Every one of Records, which is left empty: taken over whole when nothing is live yet (a whole
  // rewrite's one commit), so that its records are never held twice.
  void AddAll(std::vector<TStoredRecord>& Records) {
    if (records_.empty()) {
      records_.swap(Records);
    } else {
      for (TStoredRecord& Record : Records) Add(std::move(Record));
    }
    Records.clear();
  }
  // The live record at Offset, if any.
  TStoredRecord* Find(std::uint64_t Offset) {
    const auto It = Lower(Offset);
    if (It == records_.end() || It->Frame.Offset != Offset || Gone(*It)) return nullptr;
    return &*It;
  }
  static void Drop(TStoredRecord& Record) {
    Record.Frame.Length = 0;
    Record.Values.clear();
  }
  static bool Gone(const TStoredRecord& Record) { return Record.Frame.Length == 0; }
  // In file order, the gone ones among them.
  std::vector<TStoredRecord>& All() { return records_; }
  std::vector<TStoredRecord> Take() {
    std::erase_if(records_, Gone);
    return std::move(records_);
  }

 private:
  std::vector<TStoredRecord>::iterator Lower(std::uint64_t Offset) {
    return std::lower_bound(
        records_.begin(), records_.end(), Offset,
        [](const TStoredRecord& Record, std::uint64_t At) { return Record.Frame.Offset < At; });
  }
  std::vector<TStoredRecord> records_;
};
// The walk over the frames after the header, in three steps (docs/archive-format.md, "Reading
// a file"): the stores that check out, up to the first frame that does not; then whether what
// follows is the last store torn by a crash or damage; surveyed, the rest of a damaged file,
// keeping every record whose own checks hold. Every step passes over each byte at most a fixed
// number of times, so that any damage costs time in proportion to the file.
class TLogReader {
 public:
  TLogReader(TArchiveSource& Source, TArchiveV2& Archive, TReadMode Mode, bool CheckContent)
      : archive_(Archive),
        walker_(Source, Archive.Fields),
        mode_(Mode),
        content_(CheckContent),
        size_(Source.Size()),
        at_(Archive.HeaderEnd) {}

  void Read() {
    WalkCommitted();
    if (broke_ && !TornTail()) {
      if (mode_ == TReadMode::Strict) Refuse("damaged at " + Offset(breakAt_) + ": " + breakWhat_);
      SurveyRest();
    }
    if (mode_ == TReadMode::Survey && archive_.Damage.empty() && archive_.Last.End < size_)
      KeepTornWhole();
    KeepUniqueKeys();
    ListUnerased();
    if (archive_.Damage.empty()) ListTorn();
    archive_.Records = live_.Take();
  }

 private:
  // Step 1: stores whose every frame checks out and whose commit follows the one before.
  void WalkCommitted() {
    while (at_ < size_) {
      TFrameV2 Frame = walker_.Parse(at_, content_);
      if (!Frame.Sound) {
        if (const auto Length = walker_.SupersededAt(at_)) {
          Dead(*Length);
          continue;
        }
        return Break(Frame.What, false);
      }
      if (Frame.Tag == FrameCommit) {
        if (!Follows(Frame)) return Break(NotFollowing, true);
        Apply(Frame, true);
        continue;
      }
      Keep(Frame);
    }
  }

  // Step 2: whether everything from the break on can be the last store, cut short by a crash.
  // Each store's flush returns before the next store begins, so a torn store is the last thing
  // in the file, and what the disk did not get of it reads as zeros or is not in the file at
  // all. So it is torn when no commit past the break belongs to another store (a later one, or
  // one out of its place, which bytes inserted or removed leave), and each frame that fails
  // there is explained by a missing write: a block of zeros, a head not yet written (a large
  // record's, written after its contents), or the file's end. Its commit, when whole, ends the
  // file, or is followed only by what was never written: a store into the gap before a record
  // stored in steps is followed by that gap (a hole) and by the record's contents, whose head
  // is not written yet.
  bool TornTail() {
    if (brokeOnSound_) return false;  // every frame whole, yet the commit does not follow
    const std::uint64_t Start = archive_.Last.End;
    for (std::uint64_t At = breakAt_; At < size_;) {
      const TFrameV2 Frame = walker_.Parse(At, content_);
      if (Frame.Sound) {
        if (Frame.Tag == FrameCommit) {
          if (Frame.Commit.Sequence != archive_.Last.Sequence + 1) return false;
          if (Frame.Commit.End != size_) return OnlyUnwritten(At + Frame.Length, Start);
        }
        At += Frame.Length;
        continue;
      }
      if (Frame.Tag == FrameCommit && Frame.HeadSound) return false;
      const std::uint64_t End = PastFailing(Frame, At);
      if (!NeverWritten(Frame, At, End, Start)) return false;
      At = End;
    }
    return true;
  }

  // Whether every frame from At to the file's end fails its checks and is explained by a write
  // that never came.
  bool OnlyUnwritten(std::uint64_t At, std::uint64_t Start) {
    while (At < size_) {
      const TFrameV2 Frame = walker_.Parse(At, content_);
      if (Frame.Sound || (Frame.Tag == FrameCommit && Frame.HeadSound)) return false;
      const std::uint64_t End = PastFailing(Frame, At);
      if (!NeverWritten(Frame, At, End, Start)) return false;
      At = End;
    }
    return true;
  }

  bool NeverWritten(const TFrameV2& Frame, std::uint64_t At, std::uint64_t End,
                    std::uint64_t Start) {
    // Cut short by the file's end: the write, or the disk block, that held the rest never came.
    // Only a commit cut short still names its whole end, which then lies past the file's; one
    // that names the file's end as its own is whole, and its length is damaged.
    if (End == size_ && Frame.PastEnd) return Frame.Tag != FrameCommit || Frame.Commit.End != size_;
    if (Frame.Tag == 0) return true;
    return walker_.ZeroBlockIn(At, End, Start);
  }

  // Where the next frame after a failing one starts: the next offset past its head (when that
  // holds) where a frame's own head checks hold. Never its length alone: bytes cut from a
  // record's contents would make that reach over the whole frames that follow.
  std::uint64_t PastFailing(const TFrameV2& Frame, std::uint64_t At) {
    std::uint64_t Head = 0;
    if (Frame.HeadSound && Frame.Tag == FrameRecord) {
      Head = RecordFixedBytes + 8 * std::uint64_t{archive_.Fields.size()};
      for (std::size_t I = 0; I < archive_.Fields.size(); ++I)
        if (archive_.Fields[I].Type == ArchiveTypeString && !Frame.Record.Values[I].Null)
          Head += Frame.Record.Values[I].Length;
    } else if (Frame.HeadSound && Frame.Tag == FrameErased) {
      Head = ErasedHeadBytes;
    }
    return walker_.Resync(Head ? At + Head - 1 : At);
  }

  // Step 3, surveyed: the rest of a damaged file. Every record whose own checks hold is kept,
  // committed or not, and every commit whose own checks hold is applied, so that what it
  // superseded goes only when its replacement is whole.
  void SurveyRest() {
    if (brokeOnSound_) {
      TFrameV2 Frame = walker_.Parse(at_, content_);
      Note(at_, NotFollowing, Frame);
      Apply(Frame, true);
    }
    bool Shifted = false;
    while (at_ < size_) {
      TFrameV2 Frame = walker_.Parse(at_, content_);
      if (Frame.Sound && Frame.Tag == FrameCommit) {
        const bool Followed = Follows(Frame);
        if (!Followed) Note(at_, NotFollowing, Frame);
        Apply(Frame, true);
        continue;
      }
      if (Frame.Sound) {
        Keep(Frame);
        continue;
      }
      if (const auto Length = walker_.SupersededAt(at_)) {
        Dead(*Length);
        continue;
      }
      if (Frame.Tag == FrameCommit && Frame.HeadSound) {
        // Once is enough: after a shift, every later commit stands out of its place.
        if (!Shifted) Note(at_, Frame.What, Frame);
        Shifted = true;
        Apply(Frame, false);
        continue;
      }
      Note(at_, Frame.What, Frame);
      at_ = PastFailing(Frame, at_);
    }
    // Damage may have broken the commit of these: whole, they are kept.
    live_.AddAll(pendingRecords_);
  }

  // A key held by two live records is damage: a survey keeps the later and names the other.
  void KeepUniqueKeys() {
    // Key to the record that holds it, reading each key from its record: a large archive's
    // read holds every record at once, and no copy of the keys besides.
    std::vector<TStoredRecord>& Records = live_.All();
    TKeyIndex Seen;
    Seen.On(0, 0, [&](std::size_t R) { return KeyOf(archive_.Fields, Records[R]); });
    for (std::size_t R = 0; R < Records.size(); ++R) {
      if (TLiveRecords::Gone(Records[R])) continue;
      const auto Key = KeyOf(archive_.Fields, Records[R]);
      if (!Key) continue;
      const std::optional<std::size_t> Found = Seen.Find(*Key);
      if (!Found) {
        Seen.Holding(R);
        continue;
      }
      TStoredRecord& Earlier = Records[*Found];
      const std::uint64_t At = Records[R].Frame.Offset, EarlierAt = Earlier.Frame.Offset;
      if (mode_ == TReadMode::Strict)
        Refuse("damaged at " + Offset(EarlierAt) + ": the record at " + Offset(At) +
               " holds the same key, and both are live");
      archive_.Damage.push_back(
          {EarlierAt,
           "a later record (at " + Offset(At) + ") holds the same key; this one is left out",
           std::string(*Key)});
      Seen.Leaving(*Found);
      Seen.Holding(R);
      TLiveRecords::Drop(Earlier);
    }
  }

  // Of the superseded ranges, those that are not yet erased frames: the next store erases them.
  void ListUnerased() {
    std::vector<TFileRange> Listed;
    Listed.swap(archive_.Unerased);
    for (const TFileRange& Range : Listed)
      if (unerased_.contains(Range.Offset) && !erasedFrames_.contains(Range.Offset) &&
          Range.Offset + Range.Length <= archive_.Last.End)
        archive_.Unerased.push_back(Range);
  }

  // The frames of a torn tail up to its commit as far as they can be told: place and length,
  // and whether it is a record whose head cannot be read.
  struct TTornPart {
    TFileRange Range;
    bool Unnamed;
  };
  struct TTornFrames {
    std::vector<TTornPart> Parts;
    std::optional<TFrameV2> Commit;
    std::uint64_t CommitAt = 0;
  };

  // The heads of the records in a torn tail, so that a store that cuts it can tell what it cut;
  // and, when the tail's commit is whole, the lengths of the records there whose heads cannot
  // be read, proved by the commit's chain. Only the tail is read again, and each of its bytes
  // at most a fixed number of times.
  void ListTorn() {
    TTornFrames Tail = ReadTornFrames();
    if (!Tail.Commit) return;
    const bool Proved = Proves(Tail, Tail.Parts) || SplitAtABlock(Tail);
    TTornChain Read{{}, archive_.Last.Chain, Tail.CommitAt, Tail.Commit->Commit.Chain};
    for (const TTornPart& Part : Tail.Parts) {
      const bool Unnamed = Part.Unnamed && !walker_.AllZeros(Part.Range.Offset, Part.Range.Length);
      if (Unnamed) archive_.TornUnnamed.push_back(Proved ? Part.Range.Length : 0);
      Read.Parts.push_back({Part.Range, Unnamed});
    }
    // Unproved, the run may be several records whose heads were lost together: the folder's
    // files may tell where they split (JudgeTornTail).
    if (!Proved && !archive_.TornUnnamed.empty()) archive_.TornChain = std::move(Read);
  }

  // Reads the tail by its heads only, and keeps the head of every record it can read.
  TTornFrames ReadTornFrames() {
    walker_.HeadsOnly(true);
    TTornFrames Tail;
    for (std::uint64_t At = archive_.Last.End; At < size_;) {
      TFrameV2 Frame = walker_.Parse(At, false);
      const std::uint64_t Next = Frame.Sound ? At + Frame.Length : PastFailing(Frame, At);
      if (!Tail.Commit) {
        if (Frame.Sound && Frame.Tag == FrameCommit &&
            Frame.Commit.Sequence == archive_.Last.Sequence + 1) {
          Tail.CommitAt = At;
          Tail.Commit = Frame;
        } else if (Frame.Sound || Frame.HeadSound) {
          const std::uint64_t End = std::min(At + Frame.Length, Next);
          Tail.Parts.push_back({{At, End - At}, false});
          if (End < Next) Tail.Parts.push_back({{End, Next - End}, true});
        } else {
          Tail.Parts.push_back({{At, Next - At}, true});
        }
      }
      if (Frame.HeadSound && Frame.Tag == FrameRecord)
        archive_.TornRecords.push_back(std::move(Frame.Record));
      At = Next;
    }
    walker_.HeadsOnly(false);
    return Tail;
  }

  bool Proves(const TTornFrames& Tail, const std::vector<TTornPart>& Tried) const {
    TChainV2 Chain;
    for (const TTornPart& Part : Tried) Chain.Add(Part.Range);
    return Chain.Of(archive_.Last.Chain, Tail.CommitAt) == Tail.Commit->Commit.Chain;
  }

  // A store in steps ends with an erased frame over its gap and the record after it, at a
  // multiple of a disk block: with both heads lost they read as one run. Where the chain proves
  // one such split, that is where the frames are.
  bool SplitAtABlock(TTornFrames& Tail) const {
    const std::vector<TTornPart>& Parts = Tail.Parts;
    for (std::size_t P = 0; P < Parts.size(); ++P) {
      if (!Parts[P].Unnamed) continue;
      const TFileRange Whole = Parts[P].Range;
      for (std::uint64_t Split = (Whole.Offset / DiskBlock + 1) * DiskBlock;
           Split < Whole.Offset + Whole.Length; Split += DiskBlock) {
        std::vector<TTornPart> Tried(Parts.begin(), Parts.begin() + static_cast<std::ptrdiff_t>(P));
        Tried.push_back({{Whole.Offset, Split - Whole.Offset}, true});
        Tried.push_back({{Split, Whole.Offset + Whole.Length - Split}, true});
        Tried.insert(Tried.end(), Parts.begin() + static_cast<std::ptrdiff_t>(P) + 1, Parts.end());
        if (Proves(Tail, Tried)) {
          Tail.Parts = std::move(Tried);
          return true;
        }
      }
    }
    return false;
  }

  // Surveyed, a torn tail's records whose own checks hold: each is the newest version of its
  // key, so it takes the place of a committed one.
  void KeepTornWhole() {
    std::vector<TStoredRecord> Whole;
    for (std::uint64_t At = archive_.Last.End; At < size_;) {
      TFrameV2 Frame = walker_.Parse(At, content_);
      const std::uint64_t Next = Frame.Sound ? At + Frame.Length : PastFailing(Frame, At);
      if (Frame.Sound && Frame.Tag == FrameRecord) Whole.push_back(std::move(Frame.Record));
      At = Next;
    }
    std::unordered_set<std::string> Keys;
    for (auto It = Whole.rbegin(); It != Whole.rend(); ++It) {
      const auto Key = KeyOf(archive_.Fields, *It);
      if (Key && !Keys.emplace(*Key).second) TLiveRecords::Drop(*It);
    }
    for (TStoredRecord& Record : live_.All())
      if (const auto Key = KeyOf(archive_.Fields, Record); Key && Keys.contains(std::string(*Key)))
        TLiveRecords::Drop(Record);
    for (TStoredRecord& Record : Whole)
      if (!TLiveRecords::Gone(Record)) live_.Add(std::move(Record));
  }

  bool Follows(const TFrameV2& Commit) const {
    return Commit.Commit.Sequence == archive_.Last.Sequence + 1 &&
           Commit.Commit.Chain == chain_.Of(archive_.Last.Chain, at_);
  }

  // A commit: the records since the one before become live, and each superseded record goes,
  // unless no whole record of its key came with this commit (its replacement failed its
  // checks, and the old version is all there is). Moves on past it; Takes: the state follows it.
  void Apply(const TFrameV2& Commit, bool Takes) {
    // Only a commit that supersedes anything needs the keys that came with it (a whole
    // rewrite's one commit supersedes nothing).
    // Key to the offset of the record of that key that came with this commit.
    std::unordered_map<std::string, std::uint64_t> Replaced;
    if (!Commit.Erased.empty())
      for (const TStoredRecord& Record : pendingRecords_)
        if (const auto Key = KeyOf(archive_.Fields, Record))
          Replaced[std::string(*Key)] = Record.Frame.Offset;
    live_.AddAll(pendingRecords_);
    for (const TFileRange& Range : Commit.Erased) {
      // Only the frame the commit names, of the length it names, and only for a replacement
      // after it: bytes shifted by damage can bring another record onto that offset.
      TStoredRecord* Old = live_.Find(Range.Offset);
      if (Old && Old->Frame.Length == Range.Length) {
        const auto Key = KeyOf(archive_.Fields, *Old);
        const auto By = Key ? Replaced.find(std::string(*Key)) : Replaced.end();
        if (!Key || (By != Replaced.end() && By->second > Old->Frame.Offset))
          TLiveRecords::Drop(*Old);
      }
      if (!erasedFrames_.contains(Range.Offset)) unerased_.insert(Range.Offset);
      archive_.Unerased.push_back(Range);
    }
    chain_ = TChainV2{};
    pendingRecords_.clear();
    if (Takes && Commit.Sound) archive_.Last = Commit.Commit;
    at_ += Commit.Length;
  }

  void Keep(TFrameV2& Frame) {
    chain_.Add({at_, Frame.Length});
    if (Frame.Tag == FrameRecord) pendingRecords_.push_back(std::move(Frame.Record));
    if (Frame.Tag == FrameErased) erasedFrames_.insert(at_);
    at_ += Frame.Length;
  }

  // Superseded by a later commit, whose erase was cut short: no damage, only dead bytes.
  void Dead(std::uint64_t Length) {
    chain_.Add({at_, Length});
    unerased_.insert(at_);
    at_ += Length;
  }

  void Break(const std::string& What, bool OnSound) {
    broke_ = true;
    brokeOnSound_ = OnSound;
    breakAt_ = at_;
    breakWhat_ = What;
  }

  void Note(std::uint64_t Where, const std::string& What, const TFrameV2& Frame) {
    TArchiveDamage Found{Where, What, std::nullopt};
    if (Frame.HeadSound && Frame.Tag == FrameRecord)
      if (const auto Key = KeyOf(archive_.Fields, Frame.Record)) Found.Key = std::string(*Key);
    archive_.Damage.push_back(std::move(Found));
  }

  static inline const std::string NotFollowing =
      "a commit does not follow the one before it (frames are missing or were added)";

  TArchiveV2& archive_;
  TWalker walker_;
  TReadMode mode_;
  bool content_;
  std::uint64_t size_;
  std::uint64_t at_;
  TLiveRecords live_;
  TChainV2 chain_;  // of every frame since the last commit
  std::vector<TStoredRecord> pendingRecords_;
  std::set<std::uint64_t> erasedFrames_, unerased_;
  bool broke_ = false, brokeOnSound_ = false;
  std::uint64_t breakAt_ = 0;
  std::string breakWhat_;
};

}  // namespace

TArchiveV2 ReadArchiveV2(TArchiveSource& Source, TReadMode Mode, bool CheckContent) {
  TArchiveV2 Archive;
  TArchiveHeaderV2 Header = ReadHeaderV2(Source);
  Archive.Fields = std::move(Header.Fields);
  Archive.HeaderEnd = Header.End;
  Archive.Last = {0, Header.End, Header.Crc};
  TLogReader(Source, Archive, Mode, CheckContent).Read();
  return Archive;
}

namespace {

// How many frames the search for a split may try before it gives up: far more than a store's
// records lost in a few zeroed blocks need, and few enough that a chance match of the chain's 32
// bits stays out of reach (about one in 65,000 at the bound).
constexpr std::size_t SplitTries = 1 << 16;

// The lengths each unnamed run of a torn tail splits into, in file order, at lengths of the
// folder's files (each used once), such that the commit's chain over the frames so placed holds.
// The fewest frames are tried first (one more than the runs, then two, ...), and a run's last
// frame is the rest of it, looked up, not searched: with a backlog of thousands of files, a run
// of two records costs one try per file. Depth first, with a stack of its own, as a run can
// hold many records.
class TRunSplitter {
 public:
  TRunSplitter(const TTornChain& Tail, std::vector<std::uint64_t> Files)
      : tail_(Tail), parts_(Tail.Parts), runsFrom_(Tail.Parts.size() + 1) {
    std::sort(Files.begin(), Files.end());
    for (const std::uint64_t Length : Files)
      if (Length == 0) {
        continue;
      } else if (!left_.empty() && left_.back().first == Length) {
        ++left_.back().second;
      } else {
        left_.push_back({Length, 1});
      }
    for (std::size_t P = parts_.size(); P-- > 0;)
      runsFrom_[P] = runsFrom_[P + 1] + (parts_[P].Unnamed ? 1 : 0);
  }

  // nullopt when no split holds within SplitTries.
  std::optional<std::vector<std::uint64_t>> Split() {
    if (runsFrom_[0] == 0 || left_.empty()) return std::nullopt;
    for (most_ = runsFrom_[0] + 1; tries_ < SplitTries; ++most_) {
      limited_ = false;
      if (auto Lengths = Search()) return Lengths;
      if (tries_ > SplitTries || !limited_) break;  // out of tries, or every split was tried
    }
    return std::nullopt;
  }

 private:
  // A place in the tail: the next unnamed run (Part) and how far into it (At), with the chain of
  // every frame before At and how many frames the runs have been split into so far.
  struct TPlace {
    std::size_t Part = 0;
    std::uint64_t At = 0;
    TChainV2 Chain;
    std::size_t Pieces = 0;
    std::size_t Next = 0;  // the index into left_ to try next from here
    std::size_t Took = 0;  // the index into left_ taken to come here; unused at the root
  };

  // One depth-first search for a split into at most most_ frames.
  std::optional<std::vector<std::uint64_t>> Search() {
    std::vector<TPlace> Stack(1);
    Settle(Stack[0]);
    Start(Stack[0]);
    while (!Stack.empty()) {
      TPlace& Here = Stack.back();
      const std::optional<std::uint64_t> Length = NextLength(Here);
      if (!Length) {
        if (Stack.size() > 1) ++left_[Here.Took].second;
        Stack.pop_back();
        continue;
      }
      if (++tries_ > SplitTries) return std::nullopt;
      TPlace Then = Advance(Here, *Length);
      if (Then.Part < parts_.size()) {
        // Too few frames left for the runs after this one: no split here.
        if (most_ - Then.Pieces < runsFrom_[Then.Part]) {
          ++left_[Then.Took].second;
          continue;
        }
        Start(Then);
        Stack.push_back(std::move(Then));
        continue;
      }
      if (Then.Chain.Of(tail_.Previous, tail_.CommitAt) == tail_.Chain) {
        std::vector<std::uint64_t> Lengths;
        for (std::size_t I = 1; I < Stack.size(); ++I)
          Lengths.push_back(left_[Stack[I].Took].first);
        Lengths.push_back(*Length);
        return Lengths;
      }
      ++left_[Then.Took].second;
    }
    return std::nullopt;
  }

  // Adds the known frames from Place.Part on, up to the next run, and stands at its start.
  void Settle(TPlace& Place) const {
    while (Place.Part < parts_.size() && !parts_[Place.Part].Unnamed)
      Place.Chain.Add(parts_[Place.Part++].Range);
    if (Place.Part < parts_.size()) Place.At = parts_[Place.Part].Range.Offset;
  }

  // Says which length to try first in a run: with as many frames left as runs, the run's last
  // frame is the rest of it.
  void Start(TPlace& Place) {
    const TFileRange Run = parts_[Place.Part].Range;
    const std::uint64_t Room = Run.Offset + Run.Length - Place.At;
    if (most_ - Place.Pieces > runsFrom_[Place.Part]) return;
    limited_ = limited_ || left_.front().first < Room;
    Place.Next = static_cast<std::size_t>(
        std::lower_bound(left_.begin(), left_.end(), std::pair{Room, std::size_t{0}}) -
        left_.begin());
  }

  // The next length of a file left that can end a frame here, if any.
  std::optional<std::uint64_t> NextLength(TPlace& Here) const {
    const TFileRange Run = parts_[Here.Part].Range;
    const std::uint64_t Room = Run.Offset + Run.Length - Here.At;
    const bool Last = most_ - Here.Pieces == runsFrom_[Here.Part];
    while (Here.Next < left_.size() && left_[Here.Next].second == 0) ++Here.Next;
    if (Here.Next == left_.size() || left_[Here.Next].first > Room ||
        (Last && left_[Here.Next].first != Room))
      return std::nullopt;
    return left_[Here.Next].first;
  }

  // Takes a file of Length for the frame at Here, and moves on to the next run when it ends one.
  TPlace Advance(TPlace& Here, std::uint64_t Length) {
    const TFileRange Run = parts_[Here.Part].Range;
    TPlace Then{Here.Part, Here.At + Length, Here.Chain, Here.Pieces + 1, 0, Here.Next};
    Then.Chain.Add({Here.At, Length});
    --left_[Here.Next].second;
    ++Here.Next;
    if (Then.At == Run.Offset + Run.Length) {
      ++Then.Part;
      Settle(Then);
    }
    return Then;
  }

  const TTornChain& tail_;
  const std::vector<TTornChain::TPart>& parts_;
  std::vector<std::pair<std::uint64_t, std::size_t>> left_;  // length, files left of it
  std::vector<std::size_t> runsFrom_;                        // the unnamed runs from each part on
  std::size_t tries_ = 0;
  std::size_t most_ = 0;
  bool limited_ = false;  // whether most_ kept a split from being tried
};

}  // namespace

TTornVerdict JudgeTornTail(const std::vector<std::optional<std::string>>& Names,
                           const std::vector<std::uint64_t>& Unnamed,
                           const std::optional<TTornChain>& Chain, const TTailFolder& Folder) {
  TTornVerdict Verdict;
  for (const std::optional<std::string>& Name : Names)
    if (Name && !Folder.Holds(*Name)) Verdict.Gone.push_back(*Name);
  Verdict.Unnamed = Unnamed;
  // The folder is listed only for a tail with records it cannot name.
  std::vector<std::uint64_t> Files;
  if (!Unnamed.empty()) Files = Folder.Lengths();
  if (Chain && std::find(Unnamed.begin(), Unnamed.end(), 0) != Unnamed.end())
    if (auto Split = TRunSplitter(*Chain, Files).Split()) Verdict.Unnamed = std::move(*Split);
  // Each file makes one record: a file of the folder accounts for one record of its length.
  std::sort(Files.begin(), Files.end());
  std::vector<bool> Used(Files.size());
  for (const std::uint64_t Length : Verdict.Unnamed) {
    auto It = std::lower_bound(Files.begin(), Files.end(), Length);
    while (It != Files.end() && *It == Length && Used[static_cast<std::size_t>(It - Files.begin())])
      ++It;
    if (Length == 0 || It == Files.end() || *It != Length) {
      ++Verdict.Unaccounted;
    } else {
      Used[static_cast<std::size_t>(It - Files.begin())] = true;
    }
  }
  Verdict.Cut = Verdict.Gone.empty() && Verdict.Unaccounted == 0;
  return Verdict;
}

std::uint64_t TextRecordLength(std::size_t FieldCount, std::uint64_t PathLength,
                               std::uint64_t Size) {
  return RecordFixedBytes + 8 * std::uint64_t{FieldCount} + PathLength * (FieldCount >= 3 ? 2 : 1) +
         Size;
}

}  // namespace fp
