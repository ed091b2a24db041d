#include "format/archivev2.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "format/crc32c.h"

namespace {

[[noreturn]] void Refuse(const std::string& Reason) { throw TArchiveFormatError(Reason); }

std::uint64_t Little(const std::uint8_t* Bytes, std::size_t Width) {
  std::uint64_t Value = 0;
  for (std::size_t I = 0; I < Width; ++I) Value |= std::uint64_t{Bytes[I]} << (8 * I);
  return Value;
}

void Put(std::string& Out, std::uint64_t Value, std::size_t Width) {
  for (std::size_t I = 0; I < Width; ++I) Out.push_back(static_cast<char>(Value >> (8 * I)));
}

std::uint32_t CrcOf(const std::string& Bytes, std::size_t From = 0) {
  return Crc32c(0, Bytes.data() + From, Bytes.size() - From);
}

// Pieces of a file read for checks that pass over every byte: one buffer for all of them.
constexpr std::size_t Piece = 1u << 20;

// The unit in which a power cut keeps writes from the disk: a page of the file's cache.
constexpr std::uint64_t DiskBlock = 4096;

// One frame as found at an offset: its kind and length when its own checks hold.
struct TFrame {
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

class TWalker {
 public:
  TWalker(TArchiveSource& Source, const std::vector<TArchiveField>& Fields)
      : source_(Source), fields_(Fields), size_(Source.Size()) {}

  // Set while a torn tail's heads are listed: a record cut short in its blobs keeps its head.
  bool HeadsOnly = false;

  std::string Read(std::uint64_t Offset, std::uint64_t Count) {
    std::string Bytes(static_cast<std::size_t>(Count), '\0');
    if (Count) source_.Read(Offset, Bytes.data(), Bytes.size());
    return Bytes;
  }

  TFrame Parse(std::uint64_t At, bool Content) {
    TFrame Frame;
    const std::uint64_t Left = size_ - At;
    if (Left < 4) return PastTheEnd(Frame, "a frame runs past the end of the file");
    const std::string TagBytes = Read(At, 4);
    Frame.Tag = static_cast<std::uint32_t>(Little(U8(TagBytes), 4));
    if (Frame.Tag == FrameRecord) return ParseRecord(Frame, At, Left, Content);
    if (Frame.Tag == FrameErased) return ParseErased(Frame, At, Left, Content);
    if (Frame.Tag == FrameCommit) return ParseCommit(Frame, At, Left);
    return Broken(Frame, "no frame starts here (unknown tag)");
  }

  // The length of the frame at At as a commit after it lists it superseded, if one does: an
  // erase cut short leaves such a frame failing its checks, and it is dead space. The commits
  // are found by one pass over the rest of the file, the first time one is asked for, and
  // indexed by what they superseded; only those whose own checks hold count.
  std::optional<std::uint64_t> SupersededAt(std::uint64_t At) {
    if (!indexed_) {
      indexed_ = true;
      for (std::uint64_t Candidate = At + 1; (Candidate = Find(Candidate, {FrameCommit})) < size_;
           ++Candidate) {
        const TFrame Frame = Parse(Candidate, false);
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
    if (!buffer_) buffer_.reset(new char[Piece + 3]);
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

  // The next offset after At where a frame's own head checks hold, or the file's size.
  std::uint64_t Resync(std::uint64_t At) {
    for (std::uint64_t Candidate = At + 1;
         (Candidate = Find(Candidate, {FrameRecord, FrameErased, FrameCommit})) < size_;
         ++Candidate) {
      const TFrame Frame = Parse(Candidate, false);
      if (Frame.Sound || Frame.HeadSound) return Candidate;
    }
    return size_;
  }

  std::uint64_t Size() const { return size_; }

 private:
  static const std::uint8_t* U8(const std::string& Bytes) {
    return reinterpret_cast<const std::uint8_t*>(Bytes.data());
  }

  static TFrame& Broken(TFrame& Frame, std::string What) {
    Frame.Sound = false;
    Frame.What = std::move(What);
    return Frame;
  }

  static TFrame& PastTheEnd(TFrame& Frame, std::string What) {
    Frame.PastEnd = true;
    return Broken(Frame, std::move(What));
  }

  TFrame& ParseRecord(TFrame& Frame, std::uint64_t At, std::uint64_t Left, bool Content) {
    const std::uint64_t Fixed = RecordFixedBytes + 8 * std::uint64_t{fields_.size()};
    if (Left < Fixed) return PastTheEnd(Frame, "a record runs past the end of the file");
    const std::string Head = Read(At, Fixed);
    std::uint64_t Total = Fixed, Strings = 0;
    TStoredRecord& Record = Frame.Record;
    Record.Values.resize(fields_.size());
    for (std::size_t I = 0; I < fields_.size(); ++I) {
      const std::uint64_t Length = Little(U8(Head) + 8 + 8 * I, 8);
      TStoredValue& Value = Record.Values[I];
      if (Length == ArchiveNullLength) {
        if (fields_[I].Required)
          return Broken(Frame, "field '" + fields_[I].Name + "' is required but null");
        continue;
      }
      // Read for its head only, a record's blobs may run past the end: its head is still whole
      // (its strings are checked to be in the file below).
      if (!HeadsOnly && Length > Left - Total)
        return PastTheEnd(Frame, "a value's length " + std::to_string(Length) +
                                     " exceeds the bytes left in the file");
      if (fields_[I].Type == ArchiveTypeString) {
        if (Length > static_cast<std::uint64_t>(fields_[I].Size))
          return Broken(Frame, "field '" + fields_[I].Name + "' is longer than its size");
        Strings += Length;
      }
      Value.Null = false;
      Value.Length = Length;
      Total = Length > UINT64_MAX - Total ? UINT64_MAX : Total + Length;
    }
    if (Strings > Left - Fixed) return PastTheEnd(Frame, "a record runs past the end of the file");
    Record.ContentCrc = static_cast<std::uint32_t>(Little(U8(Head) + Fixed - 4, 4));
    const std::string StringBytes = Read(At + Fixed, Strings);
    std::uint32_t Crc = Crc32c(0, Head.data() + 8, Head.size() - 8);
    Crc = Crc32c(Crc, StringBytes.data(), StringBytes.size());
    if (Crc != static_cast<std::uint32_t>(Little(U8(Head) + 4, 4)))
      return Broken(Frame, "the record's head does not match its checksum");
    // The string values sit in the head, in field order; the blobs follow it.
    std::uint64_t StringAt = 0, BlobAt = At + Fixed + Strings;
    for (std::size_t I = 0; I < fields_.size(); ++I) {
      TStoredValue& Value = Record.Values[I];
      if (Value.Null) continue;
      if (fields_[I].Type == ArchiveTypeString) {
        Value.Offset = At + Fixed + StringAt;
        Value.Bytes = StringBytes.substr(static_cast<std::size_t>(StringAt),
                                         static_cast<std::size_t>(Value.Length));
        StringAt += Value.Length;
      } else {
        Value.Offset = BlobAt;
        BlobAt += Value.Length;
      }
    }
    Record.Frame = {At, Total};
    Frame.HeadSound = true;
    Frame.Length = Total;
    if (Total > Left) return PastTheEnd(Frame, "a record runs past the end of the file");
    if (Content && !RecordContentSound(source_, fields_, Record))
      return Broken(Frame, "the record's contents do not match their checksum");
    Frame.Sound = true;
    return Frame;
  }

  TFrame& ParseErased(TFrame& Frame, std::uint64_t At, std::uint64_t Left, bool Content) {
    if (Left < ErasedHeadBytes) return PastTheEnd(Frame, "an erased frame runs past the end");
    const std::string Head = Read(At, ErasedHeadBytes);
    const std::uint64_t Length = Little(U8(Head) + 4, 8);
    if (Crc32c(0, Head.data(), 12) != static_cast<std::uint32_t>(Little(U8(Head) + 12, 4)))
      return Broken(Frame, "an erased frame does not match its checksum");
    if (Length < ErasedHeadBytes || Length > Left)
      return Broken(Frame, "an erased frame's length " + std::to_string(Length) + " is impossible");
    Frame.HeadSound = true;
    Frame.Length = Length;
    if (Content) {
      std::unique_ptr<char[]> Buffer(new char[Piece]);
      for (std::uint64_t Done = ErasedHeadBytes; Done < Length;) {
        const std::size_t Count =
            static_cast<std::size_t>(std::min<std::uint64_t>(Piece, Length - Done));
        source_.Read(At + Done, Buffer.get(), Count);
        if (std::any_of(Buffer.get(), Buffer.get() + Count, [](char C) { return C != 0; }))
          return Broken(Frame, "an erased frame holds bytes other than zeros");
        Done += Count;
      }
    }
    Frame.Sound = true;
    return Frame;
  }

  TFrame& ParseCommit(TFrame& Frame, std::uint64_t At, std::uint64_t Left) {
    constexpr std::uint64_t Fixed = 4 + 8 + 8 + 4;
    if (Left < Fixed + 8) return PastTheEnd(Frame, "a commit runs past the end of the file");
    std::string Bytes = Read(At, Fixed);
    const std::uint64_t Count = Little(U8(Bytes) + 20, 4);
    const std::uint64_t Length = Fixed + 16 * Count + 8;
    Frame.Commit.End = Little(U8(Bytes) + 12, 8);
    if (Length > Left) return PastTheEnd(Frame, "a commit runs past the end of the file");
    Bytes += Read(At + Fixed, Length - Fixed);
    if (CrcOf(Bytes.substr(0, Bytes.size() - 4)) !=
        static_cast<std::uint32_t>(Little(U8(Bytes) + Length - 4, 4)))
      return Broken(Frame, "a commit does not match its checksum");
    Frame.Commit.Sequence = Little(U8(Bytes) + 4, 8);
    Frame.Commit.End = Little(U8(Bytes) + 12, 8);
    Frame.Commit.Chain = static_cast<std::uint32_t>(Little(U8(Bytes) + Length - 8, 4));
    for (std::uint64_t I = 0; I < Count; ++I)
      Frame.Erased.push_back(
          {Little(U8(Bytes) + Fixed + 16 * I, 8), Little(U8(Bytes) + Fixed + 16 * I + 8, 8)});
    // Whole but somewhere else than where it was written: bytes were inserted or removed before
    // it. Its head holds, so that a survey can resynchronise on it.
    Frame.HeadSound = true;
    Frame.Length = Length;
    if (Frame.Commit.End != At + Length)
      return Broken(Frame,
                    "a commit names an end other than its own (bytes were inserted or "
                    "removed before it)");
    Frame.Sound = true;
    return Frame;
  }

  // The first offset at or after From where one of Tags' four bytes stand, or the file's size.
  // Reads in pieces that start small and double, so that a hit close by costs little: a survey
  // asks this once per damaged frame.
  std::uint64_t Find(std::uint64_t From, std::initializer_list<std::uint32_t> Tags) {
    if (!buffer_) buffer_.reset(new char[Piece + 3]);
    std::uint64_t Want = 4096;
    while (From + 4 <= size_) {
      const std::size_t Count =
          static_cast<std::size_t>(std::min<std::uint64_t>(Want + 3, size_ - From));
      source_.Read(From, buffer_.get(), Count);
      const auto* Bytes = reinterpret_cast<const std::uint8_t*>(buffer_.get());
      for (std::size_t I = 0; I + 4 <= Count; ++I) {
        if (Bytes[I + 3] != '1') continue;  // every tag ends in the digit 1
        const auto Tag = static_cast<std::uint32_t>(Little(Bytes + I, 4));
        for (const std::uint32_t Wanted : Tags)
          if (Tag == Wanted) return From + I;
      }
      if (Count < 4) break;
      From += Count - 3;
      Want = std::min<std::uint64_t>(2 * Want, Piece);
    }
    return size_;
  }

  TArchiveSource& source_;
  const std::vector<TArchiveField>& fields_;
  std::uint64_t size_;
  std::unique_ptr<char[]> buffer_;
  bool indexed_ = false;
  // Superseded offset to its length and the offset of the commit that lists it.
  std::unordered_multimap<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> superseded_;
};

std::uint32_t ChainOf(std::uint32_t Previous, const std::vector<TFileRange>& Frames,
                      std::uint64_t CommitOffset) {
  std::string Bytes;
  Put(Bytes, Previous, 4);
  for (const TFileRange& Frame : Frames) {
    Put(Bytes, Frame.Offset, 8);
    Put(Bytes, Frame.Length, 8);
  }
  Put(Bytes, CommitOffset, 8);
  return CrcOf(Bytes);
}

std::string Offset(std::uint64_t At) { return "offset " + std::to_string(At); }

}  // namespace

std::optional<std::uint32_t> ArchiveVersionOf(TArchiveSource& Source) {
  if (Source.Size() < sizeof ArchiveMagic + 4) return std::nullopt;
  std::uint8_t Start[sizeof ArchiveMagic + 4];
  Source.Read(0, Start, sizeof Start);
  if (std::memcmp(Start, ArchiveMagic, sizeof ArchiveMagic) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(Little(Start + sizeof ArchiveMagic, 4));
}

namespace {

// The header: read in pieces, each length checked before it is read. Answers where it ends.
std::uint64_t ReadHeaderV2(TArchiveSource& Source, TArchiveV2& Archive) {
  const std::uint64_t Size = Source.Size();
  std::uint64_t At = 0;
  std::string Header;
  const auto Take = [&](std::uint64_t Count, const char* What) {
    if (Count > Size - At)
      Refuse("damaged at " + Offset(At) + ": the header's " + What + " runs past the end");
    std::string Bytes(static_cast<std::size_t>(Count), '\0');
    if (Count) Source.Read(At, Bytes.data(), Bytes.size());
    At += Count;
    Header += Bytes;
    return Bytes;
  };
  const auto Number = [&](std::size_t Width, const char* What) {
    const std::string Bytes = Take(Width, What);
    return Little(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Width);
  };
  if (std::memcmp(Take(sizeof ArchiveMagic, "magic").data(), ArchiveMagic, sizeof ArchiveMagic))
    Refuse("not a file of this dataset's format (wrong magic bytes)");
  if (const std::uint64_t Version = Number(4, "version"); Version != ArchiveVersion2)
    Refuse("format version " + std::to_string(Version) + " is not version 2");
  const std::uint64_t Count = Number(4, "field count");
  if (Count == 0 || Count > (Size - At) / 17)
    Refuse("damaged at " + Offset(At) + ": impossible field count " + std::to_string(Count));
  for (std::uint64_t I = 0; I < Count; ++I) {
    TArchiveField Field;
    const std::uint64_t NameLength = Number(4, "field name length");
    if (NameLength == 0 || NameLength > ArchiveMaxNameLength)
      Refuse("damaged at " + Offset(At) + ": a field name length is not 1 to 255");
    Field.Name = Take(NameLength, "field name");
    Field.Type = static_cast<std::uint32_t>(Number(4, "field type"));
    const std::uint64_t FieldSize = Number(4, "field size");
    if (FieldSize > static_cast<std::uint64_t>(INT_MAX))
      Refuse("damaged at " + Offset(At) + ": field '" + Field.Name + "' has an impossible size");
    Field.Size = static_cast<int>(FieldSize);
    const std::uint64_t Flags = Number(4, "field flags");
    if (Flags & ~std::uint64_t{ArchiveFlagRequired})
      Refuse("damaged at " + Offset(At) + ": field '" + Field.Name + "' has unknown flags");
    Field.Required = Flags & ArchiveFlagRequired;
    Archive.Fields.push_back(std::move(Field));
  }
  const std::uint32_t HeaderCrc = CrcOf(Header);
  if (Number(4, "checksum") != HeaderCrc)
    Refuse("damaged at offset 0: the header does not match its checksum");
  if (const auto Problem = ArchiveFieldsProblem(Archive.Fields))
    Refuse("damaged header: " + *Problem);
  Archive.HeaderEnd = At;
  Archive.Last = {0, At, HeaderCrc};
  return At;
}

// The key of a record: its first string value, which the program's archive keeps unique.
std::optional<std::string> KeyOf(const std::vector<TArchiveField>& Fields,
                                 const TStoredRecord& Record) {
  for (std::size_t I = 0; I < Fields.size() && I < Record.Values.size(); ++I)
    if (Fields[I].Type == ArchiveTypeString)
      return Record.Values[I].Null ? std::nullopt : std::optional(Record.Values[I].Bytes);
  return std::nullopt;
}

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
    KeepUniqueKeys();
    ListUnerased();
    if (archive_.Damage.empty()) ListTorn();
    for (auto& [Where, Record] : live_) archive_.Records.push_back(std::move(Record));
  }

 private:
  // Step 1: stores whose every frame checks out and whose commit follows the one before.
  void WalkCommitted() {
    while (at_ < size_) {
      TFrame Frame = walker_.Parse(at_, content_);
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
  // record's, written after its contents), or the file's end.
  bool TornTail() {
    if (brokeOnSound_) return false;  // every frame whole, yet the commit does not follow
    const std::uint64_t Start = archive_.Last.End;
    for (std::uint64_t At = breakAt_; At < size_;) {
      const TFrame Frame = walker_.Parse(At, content_);
      if (Frame.Sound) {
        if (Frame.Tag == FrameCommit &&
            (Frame.Commit.Sequence != archive_.Last.Sequence + 1 || Frame.Commit.End != size_))
          return false;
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

  bool NeverWritten(const TFrame& Frame, std::uint64_t At, std::uint64_t End, std::uint64_t Start) {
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
  std::uint64_t PastFailing(const TFrame& Frame, std::uint64_t At) {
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
      TFrame Frame = walker_.Parse(at_, content_);
      Note(at_, NotFollowing, Frame);
      Apply(Frame, true);
    }
    bool Shifted = false;
    while (at_ < size_) {
      TFrame Frame = walker_.Parse(at_, content_);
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
    for (TStoredRecord& Record : pendingRecords_)
      live_.emplace(Record.Frame.Offset, std::move(Record));
    pendingRecords_.clear();
  }

  // A key held by two live records is damage: a survey keeps the later and names the other.
  void KeepUniqueKeys() {
    std::unordered_map<std::string, std::uint64_t> Seen;
    for (auto It = live_.begin(); It != live_.end();) {
      const auto Key = KeyOf(archive_.Fields, It->second);
      if (!Key) {
        ++It;
        continue;
      }
      const auto [Found, New] = Seen.emplace(*Key, It->first);
      if (New) {
        ++It;
        continue;
      }
      if (mode_ == TReadMode::Strict)
        Refuse("damaged at " + Offset(Found->second) + ": the record at " + Offset(It->first) +
               " holds the same key, and both are live");
      archive_.Damage.push_back(
          {Found->second,
           "a later record (at " + Offset(It->first) + ") holds the same key; this one is left out",
           *Key});
      live_.erase(Found->second);
      Found->second = It->first;
      ++It;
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

  // The heads of the records in a torn tail, so that a store that cuts it can tell what it cut.
  // Only the tail is read again, and each of its bytes at most a fixed number of times.
  void ListTorn() {
    walker_.HeadsOnly = true;
    for (std::uint64_t At = archive_.Last.End; At < size_;) {
      TFrame Frame = walker_.Parse(At, false);
      const std::uint64_t Next = Frame.Sound ? At + Frame.Length : PastFailing(Frame, At);
      if (Frame.HeadSound && Frame.Tag == FrameRecord)
        archive_.TornRecords.push_back(std::move(Frame.Record));
      At = Next;
    }
    walker_.HeadsOnly = false;
  }

  bool Follows(const TFrame& Commit) const {
    return Commit.Commit.Sequence == archive_.Last.Sequence + 1 &&
           Commit.Commit.Chain == ChainOf(archive_.Last.Chain, pending_, at_);
  }

  // A commit: the records since the one before become live, and each superseded record goes,
  // unless no whole record of its key came with this commit (its replacement failed its
  // checks, and the old version is all there is). Moves on past it; Takes: the state follows it.
  void Apply(const TFrame& Commit, bool Takes) {
    std::unordered_set<std::string> Replaced;
    for (TStoredRecord& Record : pendingRecords_) {
      if (const auto Key = KeyOf(archive_.Fields, Record)) Replaced.insert(*Key);
      live_.emplace(Record.Frame.Offset, std::move(Record));
    }
    for (const TFileRange& Range : Commit.Erased) {
      const auto Old = live_.find(Range.Offset);
      if (Old != live_.end()) {
        const auto Key = KeyOf(archive_.Fields, Old->second);
        if (!Key || Replaced.contains(*Key)) live_.erase(Old);
      }
      if (!erasedFrames_.contains(Range.Offset)) unerased_.insert(Range.Offset);
      archive_.Unerased.push_back(Range);
    }
    pending_.clear();
    pendingRecords_.clear();
    if (Takes && Commit.Sound) archive_.Last = Commit.Commit;
    at_ += Commit.Length;
  }

  void Keep(TFrame& Frame) {
    pending_.push_back({at_, Frame.Length});
    if (Frame.Tag == FrameRecord) pendingRecords_.push_back(std::move(Frame.Record));
    if (Frame.Tag == FrameErased) erasedFrames_.insert(at_);
    at_ += Frame.Length;
  }

  // Superseded by a later commit, whose erase was cut short: no damage, only dead bytes.
  void Dead(std::uint64_t Length) {
    pending_.push_back({at_, Length});
    unerased_.insert(at_);
    at_ += Length;
  }

  void Break(const std::string& What, bool OnSound) {
    broke_ = true;
    brokeOnSound_ = OnSound;
    breakAt_ = at_;
    breakWhat_ = What;
  }

  void Note(std::uint64_t Where, const std::string& What, const TFrame& Frame) {
    TArchiveDamage Found{Where, What, std::nullopt};
    if (Frame.HeadSound && Frame.Tag == FrameRecord)
      Found.Key = KeyOf(archive_.Fields, Frame.Record);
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
  std::map<std::uint64_t, TStoredRecord> live_;  // by offset, so in file order
  std::vector<TFileRange> pending_;              // every frame since the last commit
  std::vector<TStoredRecord> pendingRecords_;
  std::set<std::uint64_t> erasedFrames_, unerased_;
  bool broke_ = false, brokeOnSound_ = false;
  std::uint64_t breakAt_ = 0;
  std::string breakWhat_;
};

}  // namespace

TArchiveV2 ReadArchiveV2(TArchiveSource& Source, TReadMode Mode, bool CheckContent) {
  TArchiveV2 Archive;
  ReadHeaderV2(Source, Archive);
  TLogReader(Source, Archive, Mode, CheckContent).Read();
  return Archive;
}

bool RecordContentSound(TArchiveSource& Source, const std::vector<TArchiveField>& Fields,
                        const TStoredRecord& Record) {
  std::uint32_t Crc = 0;
  std::unique_ptr<char[]> Buffer;
  for (std::size_t I = 0; I < Fields.size(); ++I) {
    const TStoredValue& Value = Record.Values[I];
    if (Fields[I].Type != ArchiveTypeBlob || Value.Null) continue;
    if (!Buffer) Buffer.reset(new char[Piece]);
    for (std::uint64_t Done = 0; Done < Value.Length;) {
      const std::size_t Count =
          static_cast<std::size_t>(std::min<std::uint64_t>(Piece, Value.Length - Done));
      Source.Read(Value.Offset + Done, Buffer.get(), Count);
      Crc = Crc32c(Crc, Buffer.get(), Count);
      Done += Count;
    }
  }
  return Crc == Record.ContentCrc;
}

std::string ArchiveHeaderV2(const std::vector<TArchiveField>& Fields) {
  std::string Out(reinterpret_cast<const char*>(ArchiveMagic), sizeof ArchiveMagic);
  Put(Out, ArchiveVersion2, 4);
  Put(Out, Fields.size(), 4);
  for (const TArchiveField& Field : Fields) {
    Put(Out, Field.Name.size(), 4);
    Out += Field.Name;
    Put(Out, Field.Type, 4);
    Put(Out, static_cast<std::uint32_t>(Field.Size), 4);
    Put(Out, Field.Required ? ArchiveFlagRequired : 0, 4);
  }
  Put(Out, CrcOf(Out), 4);
  return Out;
}

std::uint32_t HeaderCrcV2(const std::string& Header) {
  return static_cast<std::uint32_t>(
      Little(reinterpret_cast<const std::uint8_t*>(Header.data()) + Header.size() - 4, 4));
}

std::uint64_t RecordHeadLength(const std::vector<TArchiveField>& Fields,
                               const std::vector<std::string>& Strings) {
  std::uint64_t Length = RecordFixedBytes + 8 * std::uint64_t{Fields.size()};
  for (const std::string& Value : Strings) Length += Value.size();
  return Length;
}

std::string RecordHeadV2(const std::vector<TArchiveField>& Fields,
                         const std::vector<std::optional<std::uint64_t>>& Lengths,
                         const std::vector<std::string>& Strings, std::uint32_t ContentCrc) {
  std::string Out;
  Put(Out, FrameRecord, 4);
  Put(Out, 0, 4);  // the head's CRC, filled in below
  for (std::size_t I = 0; I < Fields.size(); ++I)
    Put(Out, Lengths[I] ? *Lengths[I] : ArchiveNullLength, 8);
  Put(Out, ContentCrc, 4);
  for (const std::string& Value : Strings) Out += Value;
  const std::uint32_t Crc = CrcOf(Out, 8);
  for (int I = 0; I < 4; ++I)
    Out[4 + static_cast<std::size_t>(I)] = static_cast<char>(Crc >> (8 * I));
  return Out;
}

std::string CommitV2(TCommitState& State, std::uint64_t Offset,
                     const std::vector<TFileRange>& Frames, const std::vector<TFileRange>& Erased) {
  std::string Out;
  Put(Out, FrameCommit, 4);
  Put(Out, State.Sequence + 1, 8);
  const std::uint64_t Length = 4 + 8 + 8 + 4 + 16 * std::uint64_t{Erased.size()} + 8;
  Put(Out, Offset + Length, 8);
  Put(Out, Erased.size(), 4);
  for (const TFileRange& Range : Erased) {
    Put(Out, Range.Offset, 8);
    Put(Out, Range.Length, 8);
  }
  const std::uint32_t Chain = ChainOf(State.Chain, Frames, Offset);
  Put(Out, Chain, 4);
  Put(Out, CrcOf(Out), 4);
  State = {State.Sequence + 1, Offset + Length, Chain};
  return Out;
}

std::string ErasedHeadV2(std::uint64_t Length) {
  std::string Out;
  Put(Out, FrameErased, 4);
  Put(Out, Length, 8);
  Put(Out, CrcOf(Out), 4);
  return Out;
}
