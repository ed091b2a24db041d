#include "archivev2.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "crc32c.h"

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

// One frame as found at an offset: its kind and length when its own checks hold.
struct TFrame {
  std::uint32_t Tag = 0;
  bool Sound = false;
  std::uint64_t Length = 0;  // 0 when not even the length could be trusted
  std::string What;          // why it is not sound
  TStoredRecord Record;      // a record whose head held
  bool HeadSound = false;
  std::vector<TFileRange> Erased;  // a commit's
  TCommitState Commit;             // a commit's sequence, end and chain
};

class TWalker {
 public:
  TWalker(TArchiveSource& Source, const std::vector<TArchiveField>& Fields)
      : source_(Source), fields_(Fields), size_(Source.Size()) {}

  std::string Read(std::uint64_t Offset, std::uint64_t Count) {
    std::string Bytes(static_cast<std::size_t>(Count), '\0');
    if (Count) source_.Read(Offset, Bytes.data(), Bytes.size());
    return Bytes;
  }

  TFrame Parse(std::uint64_t At, bool Content) {
    TFrame Frame;
    const std::uint64_t Left = size_ - At;
    if (Left < 4) return Broken(Frame, "a frame runs past the end of the file");
    const std::string TagBytes = Read(At, 4);
    Frame.Tag = static_cast<std::uint32_t>(Little(U8(TagBytes), 4));
    if (Frame.Tag == FrameRecord) return ParseRecord(Frame, At, Left, Content);
    if (Frame.Tag == FrameErased) return ParseErased(Frame, At, Left, Content);
    if (Frame.Tag == FrameCommit) return ParseCommit(Frame, At, Left);
    return Broken(Frame, "no frame starts here (unknown tag)");
  }

  // Every valid commit frame that starts after At: where each starts, and what it superseded.
  const std::map<std::uint64_t, TFrame>& CommitsAfter(std::uint64_t At) {
    if (!scanned_ || At < scannedFrom_) {
      commits_.clear();
      for (std::uint64_t Candidate = At + 1; (Candidate = Find(Candidate, FrameCommit)) < size_;
           ++Candidate) {
        TFrame Frame = Parse(Candidate, false);
        if (Frame.Sound) commits_.emplace(Candidate, std::move(Frame));
      }
      scanned_ = true;
      scannedFrom_ = At;
    }
    return commits_;
  }

  // The next offset after At where a frame's own head checks hold, or the file's size.
  std::uint64_t Resync(std::uint64_t At) {
    std::uint64_t Best = size_;
    for (const std::uint32_t Tag : {FrameRecord, FrameErased, FrameCommit}) {
      for (std::uint64_t Candidate = At + 1; (Candidate = Find(Candidate, Tag)) < Best;
           ++Candidate) {
        const TFrame Frame = Parse(Candidate, false);
        if (Frame.Sound || Frame.HeadSound) {
          Best = Candidate;
          break;
        }
      }
    }
    return Best;
  }

  // Whether the file ends with a frame that has a commit's tag and length and names the file's
  // end as its own: a store that was cut short never leaves that, so damage is what broke it.
  bool EndsWithCommit(std::uint64_t From) {
    for (std::uint64_t Candidate = From; (Candidate = Find(Candidate, FrameCommit)) < size_;
         ++Candidate) {
      if (size_ - Candidate < 24 + 8) continue;
      const std::string Bytes = Read(Candidate, 24);
      const std::uint64_t Count = Little(U8(Bytes) + 20, 4);
      if (Little(U8(Bytes) + 12, 8) == size_ && Count <= size_ &&
          Candidate + 24 + 16 * Count + 8 == size_)
        return true;
    }
    return false;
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

  TFrame& ParseRecord(TFrame& Frame, std::uint64_t At, std::uint64_t Left, bool Content) {
    const std::uint64_t Fixed = RecordFixedBytes + 8 * std::uint64_t{fields_.size()};
    if (Left < Fixed) return Broken(Frame, "a record runs past the end of the file");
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
      if (Length > Left - Total)
        return Broken(Frame, "a value's length " + std::to_string(Length) +
                                 " exceeds the bytes left in the file");
      if (fields_[I].Type == ArchiveTypeString) {
        if (Length > static_cast<std::uint64_t>(fields_[I].Size))
          return Broken(Frame, "field '" + fields_[I].Name + "' is longer than its size");
        Strings += Length;
      }
      Value.Null = false;
      Value.Length = Length;
      Total += Length;
    }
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
    if (Content && !RecordContentSound(source_, fields_, Record))
      return Broken(Frame, "the record's contents do not match their checksum");
    Frame.Sound = true;
    return Frame;
  }

  TFrame& ParseErased(TFrame& Frame, std::uint64_t At, std::uint64_t Left, bool Content) {
    if (Left < ErasedHeadBytes) return Broken(Frame, "an erased frame runs past the end");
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
    if (Left < Fixed + 8) return Broken(Frame, "a commit runs past the end of the file");
    std::string Bytes = Read(At, Fixed);
    const std::uint64_t Count = Little(U8(Bytes) + 20, 4);
    const std::uint64_t Length = Fixed + 16 * Count + 8;
    if (Length > Left) return Broken(Frame, "a commit runs past the end of the file");
    Bytes += Read(At + Fixed, Length - Fixed);
    if (CrcOf(Bytes.substr(0, Bytes.size() - 4)) !=
        static_cast<std::uint32_t>(Little(U8(Bytes) + Length - 4, 4)))
      return Broken(Frame, "a commit does not match its checksum");
    Frame.Commit.Sequence = Little(U8(Bytes) + 4, 8);
    Frame.Commit.End = Little(U8(Bytes) + 12, 8);
    Frame.Commit.Chain = static_cast<std::uint32_t>(Little(U8(Bytes) + Length - 8, 4));
    if (Frame.Commit.End != At + Length)
      return Broken(Frame, "a commit names an end other than its own");
    for (std::uint64_t I = 0; I < Count; ++I)
      Frame.Erased.push_back(
          {Little(U8(Bytes) + Fixed + 16 * I, 8), Little(U8(Bytes) + Fixed + 16 * I + 8, 8)});
    Frame.HeadSound = Frame.Sound = true;
    Frame.Length = Length;
    return Frame;
  }

  // The first offset at or after From where Tag's four bytes stand, or the file's size.
  std::uint64_t Find(std::uint64_t From, std::uint32_t Tag) {
    char Needle[4];
    for (int I = 0; I < 4; ++I) Needle[I] = static_cast<char>(Tag >> (8 * I));
    if (!buffer_) buffer_.reset(new char[Piece + 3]);
    while (From + 4 <= size_) {
      const std::size_t Count =
          static_cast<std::size_t>(std::min<std::uint64_t>(Piece + 3, size_ - From));
      source_.Read(From, buffer_.get(), Count);
      const char* Begin = buffer_.get();
      const char* End = Begin + Count;
      const char* Hit = std::search(Begin, End, Needle, Needle + 4);
      if (Hit != End) return From + static_cast<std::uint64_t>(Hit - Begin);
      if (Count < 4) break;
      From += Count - 3;
    }
    return size_;
  }

  TArchiveSource& source_;
  const std::vector<TArchiveField>& fields_;
  std::uint64_t size_;
  std::unique_ptr<char[]> buffer_;
  bool scanned_ = false;
  std::uint64_t scannedFrom_ = 0;
  std::map<std::uint64_t, TFrame> commits_;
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

TArchiveV2 ReadArchiveV2(TArchiveSource& Source, TReadMode Mode, bool CheckContent) {
  TArchiveV2 Archive;
  const std::uint64_t Size = Source.Size();
  // The header: read in pieces, each length checked before it is read.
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

  TWalker Walker(Source, Archive.Fields);
  std::map<std::uint64_t, TStoredRecord> Live;
  std::vector<TFileRange> Pending;
  std::vector<TStoredRecord> PendingRecords;
  std::set<std::uint64_t> ErasedFrames;
  std::set<std::uint64_t> Unerased;
  bool Broke = false;  // the walk ended at damage, not at a torn tail
  const auto Damage = [&](std::uint64_t Where, const TFrame& Frame) {
    if (Mode == TReadMode::Strict) Refuse("damaged at " + Offset(Where) + ": " + Frame.What);
    TArchiveDamage Found{Where, Frame.What, std::nullopt};
    if (Frame.HeadSound && !Frame.Record.Values.empty()) {
      for (std::size_t I = 0; I < Archive.Fields.size(); ++I)
        if (Archive.Fields[I].Type == ArchiveTypeString && !Frame.Record.Values[I].Null) {
          Found.Key = Frame.Record.Values[I].Bytes;
          break;
        }
    }
    Archive.Damage.push_back(std::move(Found));
  };

  while (At < Size) {
    TFrame Frame = Walker.Parse(At, CheckContent);
    if (!Frame.Sound) {
      // Superseded by a later commit, whose erase was cut short: no damage, only dead bytes.
      const auto& Later = Walker.CommitsAfter(At);
      std::optional<std::uint64_t> Superseded;
      for (const auto& [Where, Commit] : Later)
        for (const TFileRange& Range : Commit.Erased)
          if (Range.Offset == At && Range.Length >= ErasedHeadBytes && Range.Length <= Size - At)
            Superseded = Range.Length;
      if (Superseded) {
        Pending.push_back({At, *Superseded});
        Unerased.insert(At);
        At += *Superseded;
        continue;
      }
      // Nothing committed after it: a store that never finished, whose frames are ignored;
      // unless the file still ends in a whole commit, which only damage can have broken.
      if (Later.empty() && !Walker.EndsWithCommit(At)) break;
      if (Later.empty()) Broke = true;
      Damage(At, Frame);
      if (Frame.Length) {
        Pending.push_back({At, Frame.Length});
        At += Frame.Length;
      } else {
        At = Walker.Resync(At);
      }
      continue;
    }
    if (Frame.Tag == FrameCommit) {
      const std::uint32_t Chain = ChainOf(Archive.Last.Chain, Pending, At);
      if (Frame.Commit.Sequence != Archive.Last.Sequence + 1 || Frame.Commit.Chain != Chain) {
        Frame.What = "a commit does not follow the one before it (frames are missing)";
        Damage(At, Frame);
      }
      for (TStoredRecord& Record : PendingRecords)
        Live.emplace(Record.Frame.Offset, std::move(Record));
      for (const TFileRange& Range : Frame.Erased) {
        Live.erase(Range.Offset);
        if (!ErasedFrames.contains(Range.Offset)) Unerased.insert(Range.Offset);
        Archive.Unerased.push_back(Range);
      }
      Pending.clear();
      PendingRecords.clear();
      Archive.Last = Frame.Commit;
      At += Frame.Length;
      continue;
    }
    Pending.push_back({At, Frame.Length});
    if (Frame.Tag == FrameRecord) PendingRecords.push_back(std::move(Frame.Record));
    if (Frame.Tag == FrameErased) ErasedFrames.insert(At);
    At += Frame.Length;
  }
  // Surveyed, the records after the last sound commit are kept when damage, not a store cut
  // short, broke that commit.
  if (Broke)
    for (TStoredRecord& Record : PendingRecords)
      Live.emplace(Record.Frame.Offset, std::move(Record));
  // Of the superseded ranges, keep those that are not yet erased frames.
  std::vector<TFileRange> Listed;
  Listed.swap(Archive.Unerased);
  for (const TFileRange& Range : Listed)
    if (Unerased.contains(Range.Offset) && !ErasedFrames.contains(Range.Offset) &&
        Range.Offset + Range.Length <= Archive.Last.End)
      Archive.Unerased.push_back(Range);
  for (auto& [Where, Record] : Live) Archive.Records.push_back(std::move(Record));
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
