#include "store/recordwrite.h"

#include <algorithm>
#include <stdexcept>

#include "format/crc32c.h"

namespace fp {

namespace {

// A record's head as the log keeps it: each value's length (nullopt for null) and the string
// values, in field order.
struct THead {
  std::vector<std::optional<std::uint64_t>> Lengths;
  std::vector<std::string> Strings;
};

THead HeadOf(const std::vector<TArchiveField>& Fields, const TRecordSource& Source, std::size_t R) {
  THead Head;
  Head.Lengths.reserve(Fields.size());
  for (std::size_t I = 0; I < Fields.size(); ++I) {
    Head.Lengths.push_back(Source.Length(R, I));
    if (Head.Lengths.back() && Fields[I].Type == ArchiveTypeString)
      Head.Strings.emplace_back(Source.String(R, I));
  }
  return Head;
}

using TPutAt = std::function<void(std::uint64_t At, const void* Data, std::size_t Size)>;

// Streams record R's blob values to Put from At on, summing their CRC into Crc; each one's
// length as read goes into Lengths, when given (what was read is what the log holds, whatever
// the size said before). Answers the end.
std::uint64_t WriteBlobs(const std::vector<TArchiveField>& Fields, TRecordSource& Source,
                         std::size_t R, std::uint64_t At, const TPutAt& Put, std::uint32_t& Crc,
                         std::vector<std::optional<std::uint64_t>>* Lengths) {
  Crc = 0;
  for (std::size_t I = 0; I < Fields.size(); ++I) {
    if (Fields[I].Type != ArchiveTypeBlob || !Source.Length(R, I)) continue;
    const std::uint64_t Read = Source.Pieces(R, I, [&](const void* Data, std::size_t Size) {
      Crc = Crc32c(Crc, Data, Size);
      Put(At, Data, Size);
      At += Size;
    });
    if (Lengths) (*Lengths)[I] = Read;
  }
  return At;
}

std::uint32_t ContentCrcOf(const std::vector<TArchiveField>& Fields, TRecordSource& Source,
                           std::size_t R) {
  std::uint32_t Crc = 0;
  WriteBlobs(
      Fields, Source, R, 0, [](std::uint64_t, const void*, std::size_t) {}, Crc, nullptr);
  return Crc;
}

// The records of Rows from At on, each one's contents first (after room for its head, which
// holds their CRC), then its head; answers where the commit goes.
std::uint64_t AppendRecords(TGatheredWrites& Gathered, const std::vector<TArchiveField>& Fields,
                            TRecordSource& Source, const std::vector<std::size_t>& Rows,
                            std::uint64_t At, TLogAppend& Done) {
  const TPutAt Put = [&Gathered](std::uint64_t Offset, const void* Data, std::size_t Size) {
    Gathered.Put(Offset, Data, Size);
  };
  for (const std::size_t R : Rows) {
    THead Head = HeadOf(Fields, Source, R);
    const std::uint64_t HeadLength = RecordHeadLength(Fields, Head.Strings);
    std::uint32_t Crc = 0;
    std::uint64_t End = 0;
    try {
      Gathered.Reserve(At, static_cast<std::size_t>(HeadLength));
      End = WriteBlobs(Fields, Source, R, At + HeadLength, Put, Crc, &Head.Lengths);
    } catch (const TUnreadValue& Failure) {
      // What was written of it is overwritten by the next record, or cut off at the commit.
      Done.Unread.push_back({R, Failure.Error});
      continue;
    }
    const std::string Bytes = RecordHeadV2(Fields, Head.Lengths, Head.Strings, Crc);
    Gathered.Put(At, Bytes.data(), Bytes.size());
    Done.Wrote(R, {At, End - At}, Crc, Source.Frame(R));
    At = End;
  }
  return At;
}

// The file as an append into a store in steps' gap sees it: no write may reach past the gap,
// and how far the writes went is kept, for the zeros after a record left out.
class TGapFile : public TStoreFile {
 public:
  TGapFile(TStoreFile& File, std::uint64_t Bound) : file_(File), bound_(Bound) {}
  std::uint64_t Size() const override { return file_.Size(); }
  std::string Identity() const override { return file_.Identity(); }
  void ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) override {
    file_.ReadAt(Offset, Data, Size);
  }
  void WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) override {
    if (Offset + Size > bound_) throw TLogRefusal();
    file_.WriteAt(Offset, Data, Size);
    reached_ = std::max(reached_, Offset + Size);
  }
  void Cut(std::uint64_t Size) override { file_.Cut(Size); }
  void Flush() override { file_.Flush(); }
  std::uint64_t Reached() const { return reached_; }

 private:
  TStoreFile& file_;
  std::uint64_t bound_;
  std::uint64_t reached_ = 0;
};

void CommitAppend(TStoreFile& File, TGatheredWrites& Gathered, std::uint64_t At, TLogAppend& Done,
                  const TSteppedAppend* Gap) {
  Done.CommitAt(At);
  if (Gap && !Gap->Fits(At + Done.Commit.size())) throw TLogRefusal();
  Gathered.Put(At, Done.Commit.data(), Done.Commit.size());
  Gathered.Out();
  // A record left out may have written past where the commit ends.
  if (!Done.Unread.empty() && Gap) {
    const std::uint64_t Reached = static_cast<TGapFile&>(File).Reached();
    if (Reached > Done.Next.End) {
      TGatheredWrites Zeros(File);
      for (std::uint64_t From = Done.Next.End; From < Reached;) {
        const std::size_t Count =
            static_cast<std::size_t>(std::min<std::uint64_t>(StorePiece, Reached - From));
        Zeros.Reserve(From, Count);
        From += Count;
      }
      Zeros.Out();
    }
  } else if (!Done.Unread.empty() && File.Size() > Done.Next.End) {
    File.Cut(Done.Next.End);
  }
  // One flush makes the records and their commit durable together.
  File.Flush();
}

}  // namespace

std::uint64_t StoredRecordLength(const std::vector<TArchiveField>& Fields,
                                 const TRecordSource& Source, std::size_t R) {
  std::uint64_t Length = RecordFixedBytes + 8 * std::uint64_t{Fields.size()};
  for (std::size_t I = 0; I < Fields.size(); ++I) Length += Source.Length(R, I).value_or(0);
  return Length;
}

bool AppendCompacts(const TKnownLog& Known, const std::vector<TArchiveField>& Fields,
                    const TRecordSource& Source, const std::vector<std::size_t>& Rows) {
  std::uint64_t Live = Known.LiveBytes, Added = 0;
  for (const std::size_t R : Rows) {
    const std::uint64_t Length = StoredRecordLength(Fields, Source, R);
    Added += Length;
    Live += Length;
    Live -= std::min(Live, Source.Frame(R).Length);
  }
  return Known.CompactionDue(Added, Live);
}

void AppendToLog(TStoreFile& File, const TKnownLog& Known, const std::vector<TArchiveField>& Fields,
                 TRecordSource& Source, const std::vector<std::size_t>& Rows, TLogAppend& Done,
                 const TSteppedAppend* Gap) {
  Done.Erased = Known.Unerased;
  Done.Next = Known.Last;
  const std::uint64_t Start = Known.Last.End;
  try {
    if (Gap) {
      TGapFile InGap(File, Gap->FrameAt());
      TGatheredWrites Gathered(InGap);
      const std::uint64_t End = AppendRecords(Gathered, Fields, Source, Rows, Start, Done);
      CommitAppend(InGap, Gathered, End, Done, Gap);
      return;
    }
    CutTornTail(File, Start);
    TGatheredWrites Gathered(File);
    const std::uint64_t End = AppendRecords(Gathered, Fields, Source, Rows, Start, Done);
    CommitAppend(File, Gathered, End, Done, nullptr);
  } catch (...) {
    try {
      File.Cut(Start);
      File.Flush();
    } catch (...) {
    }
    throw;
  }
}

std::uint64_t RewriteRecords(const std::vector<TArchiveField>& Fields, TRecordSource& Source,
                             std::size_t Count, std::uint64_t At,
                             const std::function<void(const void*, std::size_t)>& Put,
                             TLogAppend& Done) {
  const TPutAt PutOn = [&Put](std::uint64_t, const void* Data, std::size_t Size) {
    Put(Data, Size);
  };
  for (std::size_t R = 0; R < Count; ++R) {
    // A blob not yet summed is read twice, as the head comes first; a held file that cannot
    // be read leaves its record as it was before.
    std::optional<std::uint32_t> Crc = Source.StandingCrc(R);
    if (!Crc) {
      try {
        Crc = ContentCrcOf(Fields, Source, R);
      } catch (const TUnreadValue& Failure) {
        Done.Unread.push_back({R, Failure.Error});
        if (!Source.BackToStanding(R)) continue;
        Crc = Source.StandingCrc(R).value_or(0);
      }
    }
    const THead Head = HeadOf(Fields, Source, R);
    const std::string Bytes = RecordHeadV2(Fields, Head.Lengths, Head.Strings, *Crc);
    Put(Bytes.data(), Bytes.size());
    std::uint32_t Summed = 0;
    std::uint64_t End = 0;
    try {
      End = WriteBlobs(Fields, Source, R, At + Bytes.size(), PutOn, Summed, nullptr);
    } catch (const TUnreadValue& Failure) {
      // Read once already: failing now, it leaves a head without its contents.
      std::rethrow_exception(Failure.Error);
    }
    if (Summed != *Crc) throw TContentChanged();
    Done.Wrote(R, {At, End - At}, *Crc);
    At = End;
  }
  return At;
}

}  // namespace fp
