/*
 * Turns the parts of a version 2 archive into little-endian bytes and parses such bytes back, one
 * part at a time. Reading begins with the header, whose field definitions the frame reader needs
 * to split a record's head into values; frames are then parsed at offsets the caller picks or a
 * tag search finds. A bad header is thrown as TArchiveFormatError, while a bad frame comes back as
 * a result telling which of its checks held. The writing functions return bytes and leave the I/O
 * to the caller. Each commit's chain CRC builds on the previous one, the first on the header's
 * CRC, so commits and the frames they cover hold together in order.
 */
#include "format/archivev2.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "format/crc32c.h"

namespace fp {

namespace {

[[noreturn]] void Refuse(const std::string& Reason) { throw TArchiveFormatError(Reason); }

// Builds the number by shifts, so the result is the same on any host byte order. Width is at most
// 8, as a longer shift would be undefined. The bytes 52 43 44 31 give 0x31444352, which is
// FrameRecord.
std::uint64_t Little(const std::uint8_t* Bytes, std::size_t Width) {
  std::uint64_t Value = 0;
  for (std::size_t I = 0; I < Width; ++I) Value |= std::uint64_t{Bytes[I]} << (8 * I);
  return Value;
}

// The inverse of Little: lowest byte first. Bits above Width bytes are dropped silently, so a
// value written in 4 bytes has to fit a u32.
void Put(std::string& Out, std::uint64_t Value, std::size_t Width) {
  for (std::size_t I = 0; I < Width; ++I) Out.push_back(static_cast<char>(Value >> (8 * I)));
}

// From skips leading bytes that the checksum must not cover, such as a record's tag and the
// checksum's own place.
std::uint32_t CrcOf(const std::string& Bytes, std::size_t From = 0) {
  return Crc32c(0, Bytes.data() + From, Bytes.size() - From);
}

// Pieces of a file read for checks that pass over every byte: one buffer for all of them.
constexpr std::size_t Piece = 1u << 20;

std::string Offset(std::uint64_t At) { return "offset " + std::to_string(At); }

}  // namespace

// --- A record's values in one block ---------------------------------------------------------
// [u32 count][u32 unused][count x (u64 offset, u64 length)][count x u8 kind][string bytes]

namespace {

// The kind byte is what tells a null from an empty value, since both have a stored length of 0.
constexpr char ValueNull = 0, ValueInFile = 1, ValueWithBytes = 2;
constexpr std::size_t ValuesAt = 8, EntryBytes = 16;

// Reads the machine's own byte order, matching the memcpy in Assign; Little is for bytes that come
// from the file.
std::uint64_t Word(const char* At) {
  std::uint64_t Value;
  std::memcpy(&Value, At, sizeof Value);
  return Value;
}

}  // namespace

// Measures the block first, then fills its three areas side by side. A null and the string "abc"
// take 8 + 17 * 2 + 3 = 45 bytes: entries from 8, kinds from 40, strings from 42. For a value with
// Bytes, Length must equal Bytes.size(), because operator[] finds and cuts the strings by Length.
void TStoredValues::Assign(const std::vector<TStoredValue>& Values) {
  const std::size_t Count = Values.size();
  std::size_t Bytes = ValuesAt + (EntryBytes + 1) * Count;
  for (const TStoredValue& Value : Values) Bytes += Value.Bytes.size();
  std::unique_ptr<char[]> Data(new char[Bytes]);
  const auto Count32 = static_cast<std::uint32_t>(Count);
  std::memcpy(Data.get(), &Count32, sizeof Count32);
  // The unused four bytes bring the entries to an offset of 8; zeroing them leaves no
  // indeterminate bytes for a block copy to carry along.
  std::memset(Data.get() + 4, 0, 4);
  char* Kinds = Data.get() + ValuesAt + EntryBytes * Count;
  char* Strings = Kinds + Count;
  for (std::size_t I = 0; I < Count; ++I) {
    const TStoredValue& Value = Values[I];
    const std::uint64_t Entry[2] = {Value.Null ? 0 : Value.Offset, Value.Null ? 0 : Value.Length};
    std::memcpy(Data.get() + ValuesAt + EntryBytes * I, Entry, sizeof Entry);
    // Decided by the pointer, not the size: an empty string whose view has a non-null pointer
    // still counts as a value with bytes, while a blob, which has no view, is in the file.
    Kinds[I] = Value.Null ? ValueNull : Value.Bytes.data() ? ValueWithBytes : ValueInFile;
    if (Kinds[I] == ValueWithBytes) {
      std::memcpy(Strings, Value.Bytes.data(), Value.Bytes.size());
      Strings += Value.Bytes.size();
    }
  }
  // The old block is released last, so Values may hold views into it, and a failed allocation
  // leaves the former values as they were.
  data_ = std::move(Data);
}

// The block holds file offsets and lengths but no memory addresses, so a plain byte copy is a full
// copy. Views taken from the block that is replaced become invalid.
TStoredValues& TStoredValues::operator=(const TStoredValues& Other) {
  if (this == &Other) return *this;
  if (!Other.data_) {
    data_.reset();
    return *this;
  }
  const std::size_t Bytes = Other.BlockSize();
  data_.reset(new char[Bytes]);
  std::memcpy(data_.get(), Other.data_.get(), Bytes);
  return *this;
}

// A default-constructed, cleared or moved-from object has no block and counts as empty.
std::size_t TStoredValues::size() const {
  if (!data_) return 0;
  std::uint32_t Count;
  std::memcpy(&Count, data_.get(), sizeof Count);
  return Count;
}

// The block's size is not stored, so it is worked out again from the entries by the same sum as in
// Assign; the two must change together.
std::size_t TStoredValues::BlockSize() const {
  const std::size_t Count = size();
  std::size_t Bytes = ValuesAt + (EntryBytes + 1) * Count;
  for (std::size_t I = 0; I < Count; ++I) Bytes += (*this)[I].Bytes.size();
  return Bytes;
}

// REQUIRES I < size(), which is not checked. Where a string starts is not stored either, so the
// lengths of the strings before it are added up: after strings of 3 and 5 bytes, the next begins 8
// bytes into the string area.
TStoredValue TStoredValues::operator[](std::size_t I) const {
  const std::size_t Count = size();
  const char* Kinds = data_.get() + ValuesAt + EntryBytes * Count;
  TStoredValue Value;
  Value.Null = Kinds[I] == ValueNull;
  const char* Entry = data_.get() + ValuesAt + EntryBytes * I;
  Value.Offset = Word(Entry);
  Value.Length = Word(Entry + 8);
  if (Kinds[I] == ValueWithBytes) {
    // The strings come in value order: this one's bytes follow those of the ones before it.
    const char* At = Kinds + Count;
    for (std::size_t J = 0; J < I; ++J)
      if (Kinds[J] == ValueWithBytes) At += Word(data_.get() + ValuesAt + EntryBytes * J + 8);
    Value.Bytes = std::string_view(At, static_cast<std::size_t>(Value.Length));
  }
  return Value;
}

// Needs 12 bytes: the magic and a u32. The version is returned as it stands, known or not, and the
// header's checksum is not looked at.
std::optional<std::uint32_t> ArchiveVersionOf(TArchiveSource& Source) {
  if (Source.Size() < sizeof ArchiveMagic + 4) return std::nullopt;
  std::uint8_t Start[sizeof ArchiveMagic + 4];
  Source.Read(0, Start, sizeof Start);
  if (std::memcmp(Start, ArchiveMagic, sizeof ArchiveMagic) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(Little(Start + sizeof ArchiveMagic, 4));
}

namespace {

const std::uint8_t* U8(const std::string& Bytes) {
  return reinterpret_cast<const std::uint8_t*>(Bytes.data());
}

// Leaves HeadSound, Length and the parsed parts as they are, so a frame can be unsound and still
// carry a head that held.
TFrameV2& Broken(TFrameV2& Frame, std::string What) {
  Frame.Sound = false;
  Frame.What = std::move(What);
  return Frame;
}

// PastEnd sets a frame that the file's end cuts off apart from one whose bytes are wrong.
TFrameV2& PastTheEnd(TFrameV2& Frame, std::string What) {
  Frame.PastEnd = true;
  return Broken(Frame, std::move(What));
}

}  // namespace

// The size is taken once, so bytes appended to the source later are outside what this reader sees.
TFrameReaderV2::TFrameReaderV2(TArchiveSource& Source, const std::vector<TArchiveField>& Fields)
    : source_(Source), fields_(Fields), size_(Source.Size()) {}

TFrameReaderV2::~TFrameReaderV2() = default;

// Allocates Count bytes without a check; callers compare Count with what is left in the file
// first.
std::string TFrameReaderV2::Read(std::uint64_t Offset, std::uint64_t Count) {
  std::string Bytes(static_cast<std::size_t>(Count), '\0');
  if (Count) source_.Read(Offset, Bytes.data(), Bytes.size());
  return Bytes;
}

// REQUIRES At <= Size(): the subtraction is unsigned and would wrap to a huge Left. At the exact
// end Left is 0 and the frame is reported as past the end.
TFrameV2 TFrameReaderV2::Parse(std::uint64_t At, bool Content) {
  TFrameV2 Frame;
  const std::uint64_t Left = size_ - At;
  if (Left < 4) return PastTheEnd(Frame, "a frame runs past the end of the file");
  const std::string TagBytes = Read(At, 4);
  Frame.Tag = static_cast<std::uint32_t>(Little(U8(TagBytes), 4));
  if (Frame.Tag == FrameRecord) return ParseRecord(Frame, At, Left, Content);
  if (Frame.Tag == FrameErased) return ParseErased(Frame, At, Left, Content);
  if (Frame.Tag == FrameCommit) return ParseCommit(Frame, At, Left);
  return Broken(Frame, "no frame starts here (unknown tag)");
}

// Works in the order that trust allows: the fixed part, whose size follows from the field count,
// then the lengths, then the strings those lengths announce, then the checksum over all of it.
// Value offsets are derived after the checksum holds, and blobs are read last, if at all.
TFrameV2& TFrameReaderV2::ParseRecord(TFrameV2& Frame, std::uint64_t At, std::uint64_t Left,
                                      bool Content) {
  const std::uint64_t Fixed = RecordFixedBytes + 8 * std::uint64_t{fields_.size()};
  if (Left < Fixed) return PastTheEnd(Frame, "a record runs past the end of the file");
  const std::string Head = Read(At, Fixed);
  // Total counts the whole frame, Strings just the part of the values that sits in the head.
  // Unless HeadsOnly is set, each accepted length keeps Total <= Left, so that Left - Total cannot
  // wrap.
  std::uint64_t Total = Fixed, Strings = 0;
  TStoredRecord& Record = Frame.Record;
  std::vector<TStoredValue> Values(fields_.size());
  for (std::size_t I = 0; I < fields_.size(); ++I) {
    const std::uint64_t Length = Little(U8(Head) + 8 + 8 * I, 8);
    TStoredValue& Value = Values[I];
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
    // With HeadsOnly the lengths are not bounded by the file, so the sum saturates. A wrapped sum
    // would be small and pass the Total > Left check below.
    Total = Length > UINT64_MAX - Total ? UINT64_MAX : Total + Length;
  }
  // Without HeadsOnly the loop has already ensured this, as Strings is part of Total. With it,
  // this check is what keeps Read from allocating for strings that are not there.
  if (Strings > Left - Fixed) return PastTheEnd(Frame, "a record runs past the end of the file");
  // The content CRC ends the fixed part. With two fields Fixed is 28: lengths at 8 and 16, this
  // CRC at 24.
  Record.ContentCrc = static_cast<std::uint32_t>(Little(U8(Head) + Fixed - 4, 4));
  const std::string StringBytes = Read(At + Fixed, Strings);
  // Starts after the tag and the checksum itself, and runs over the lengths, the content CRC and
  // the strings, as RecordHeadV2 computes it.
  std::uint32_t Crc = Crc32c(0, Head.data() + 8, Head.size() - 8);
  Crc = Crc32c(Crc, StringBytes.data(), StringBytes.size());
  if (Crc != static_cast<std::uint32_t>(Little(U8(Head) + 4, 4)))
    return Broken(Frame, "the record's head does not match its checksum");
  // The string values sit in the head, in field order; the blobs follow it.
  std::uint64_t StringAt = 0, BlobAt = At + Fixed + Strings;
  // Strings and blobs advance separate cursors. For a record at 100 with a string of 5, a blob of
  // 50 and a string of 3, Fixed is 36: the strings lie at 136 and 141, the blob at 144, and the
  // frame ends at 194.
  for (std::size_t I = 0; I < fields_.size(); ++I) {
    TStoredValue& Value = Values[I];
    if (Value.Null) continue;
    if (fields_[I].Type == ArchiveTypeString) {
      Value.Offset = At + Fixed + StringAt;
      Value.Bytes =
          std::string_view(StringBytes)
              .substr(static_cast<std::size_t>(StringAt), static_cast<std::size_t>(Value.Length));
      StringAt += Value.Length;
    } else {
      Value.Offset = BlobAt;
      BlobAt += Value.Length;
    }
  }
  // Must run while StringBytes is alive: until here the views point into that local, and Assign
  // copies their bytes.
  Record.Values.Assign(Values);
  Record.Frame = {At, Total};
  // Set before the end is checked, so that a record cut short in its blobs still hands over its
  // values and its intended length when HeadsOnly is set.
  Frame.HeadSound = true;
  Frame.Length = Total;
  if (Total > Left) return PastTheEnd(Frame, "a record runs past the end of the file");
  // Without Content, Sound vouches for the head and the frame's extent, not for the blob bytes.
  if (Content && !RecordContentSound(source_, fields_, Record))
    return Broken(Frame, "the record's contents do not match their checksum");
  Frame.Sound = true;
  return Frame;
}

TFrameV2& TFrameReaderV2::ParseErased(TFrameV2& Frame, std::uint64_t At, std::uint64_t Left,
                                      bool Content) {
  if (Left < ErasedHeadBytes) return PastTheEnd(Frame, "an erased frame runs past the end");
  const std::string Head = Read(At, ErasedHeadBytes);
  const std::uint64_t Length = Little(U8(Head) + 4, 8);
  // The checksum covers the tag and the length, 12 bytes, and is compared before the length is
  // used for anything.
  if (Crc32c(0, Head.data(), 12) != static_cast<std::uint32_t>(Little(U8(Head) + 12, 4)))
    return Broken(Frame, "an erased frame does not match its checksum");
  // The length includes the 16 bytes of the head, so a smaller one contradicts the frame itself.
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

TFrameV2& TFrameReaderV2::ParseCommit(TFrameV2& Frame, std::uint64_t At, std::uint64_t Left) {
  constexpr std::uint64_t Fixed = 4 + 8 + 8 + 4;
  // 32 bytes is a commit without ranges: 24 fixed, then the chain and the checksum.
  if (Left < Fixed + 8) return PastTheEnd(Frame, "a commit runs past the end of the file");
  std::string Bytes = Read(At, Fixed);
  // Count comes from a u32, so 16 * Count stays below 2^36 and the length cannot overflow.
  const std::uint64_t Count = Little(U8(Bytes) + 20, 4);
  const std::uint64_t Length = Fixed + 16 * Count + 8;
  // Stored ahead of the length check so that a commit cut off by the file's end still reports the
  // end it names; no checksum has confirmed it at that point.
  Frame.Commit.End = Little(U8(Bytes) + 12, 8);
  if (Length > Left) return PastTheEnd(Frame, "a commit runs past the end of the file");
  Bytes += Read(At + Fixed, Length - Fixed);
  if (CrcOf(Bytes.substr(0, Bytes.size() - 4)) !=
      static_cast<std::uint32_t>(Little(U8(Bytes) + Length - 4, 4)))
    return Broken(Frame, "a commit does not match its checksum");
  Frame.Commit.Sequence = Little(U8(Bytes) + 4, 8);
  Frame.Commit.End = Little(U8(Bytes) + 12, 8);
  // The chain is handed on as read. Comparing it takes the previous commit's chain and the frames
  // in between, which a single frame does not have.
  Frame.Commit.Chain = static_cast<std::uint32_t>(Little(U8(Bytes) + Length - 8, 4));
  for (std::uint64_t I = 0; I < Count; ++I)
    Frame.Erased.push_back(
        {Little(U8(Bytes) + Fixed + 16 * I, 8), Little(U8(Bytes) + Fixed + 16 * I + 8, 8)});
  // Whole but somewhere else than where it was written: bytes were inserted or removed before
  // it. Its head holds, so that a survey can resynchronise on it.
  Frame.HeadSound = true;
  Frame.Length = Length;
  // A commit with one range is 48 bytes long, so written at 1000 it names 1048. Found at 1010 it
  // would end at 1058, and the mismatch shows the shift.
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
std::uint64_t TFrameReaderV2::Find(std::uint64_t From, std::initializer_list<std::uint32_t> Tags) {
  // Allocated at the first search and kept for later ones. The 3 extra bytes are the overlap that
  // lets a full piece test Piece starting positions.
  if (!buffer_) buffer_.reset(new char[Piece + 3]);
  std::uint64_t Want = 4096;
  while (From + 4 <= size_) {
    const std::size_t Count =
        static_cast<std::size_t>(std::min<std::uint64_t>(Want + 3, size_ - From));
    source_.Read(From, buffer_.get(), Count);
    const auto* Bytes = reinterpret_cast<const std::uint8_t*>(buffer_.get());
    for (std::size_t I = 0; I + 4 <= Count; ++I) {
      if (Bytes[I + 3] != '1') continue;  // every tag ends in the digit 1
      // A hit means four matching bytes and no more; a blob may contain them too, so the caller
      // has to parse the frame there to know.
      const auto Tag = static_cast<std::uint32_t>(Little(Bytes + I, 4));
      for (const std::uint32_t Wanted : Tags)
        if (Tag == Wanted) return From + I;
    }
    if (Count < 4) break;
    // Steps back over the last 3 bytes, where a tag may have begun without fitting. The first
    // piece reads 4099 bytes, tests 4096 starts and moves on by 4096.
    From += Count - 3;
    Want = std::min<std::uint64_t>(2 * Want, Piece);
  }
  return size_;
}

// The checksum stands at the end, so the definitions are parsed before they are verified. That is
// why each count and length is bounded on its own before it is used.
TArchiveHeaderV2 ReadHeaderV2(TArchiveSource& Source) {
  TArchiveHeaderV2 Archive;
  const std::uint64_t Size = Source.Size();
  std::uint64_t At = 0;
  std::string Header;
  // The one way bytes are read here: it keeps At <= Size, so Size - At cannot wrap, and it gathers
  // each byte in Header for the checksum.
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
  // A field takes at least 17 bytes: four u32 numbers and a name of one byte. With 100 bytes left,
  // a count above 5 is refused before the loop starts.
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
    // Field.Size is an int, so a larger u32 would not survive the conversion below.
    if (FieldSize > static_cast<std::uint64_t>(INT_MAX))
      Refuse("damaged at " + Offset(At) + ": field '" + Field.Name + "' has an impossible size");
    Field.Size = static_cast<int>(FieldSize);
    const std::uint64_t Flags = Number(4, "field flags");
    if (Flags & ~std::uint64_t{ArchiveFlagRequired})
      Refuse("damaged at " + Offset(At) + ": field '" + Field.Name + "' has unknown flags");
    Field.Required = Flags & ArchiveFlagRequired;
    Archive.Fields.push_back(std::move(Field));
  }
  // Must come before the stored checksum is taken, since Take would append those four bytes to
  // Header as well.
  const std::uint32_t HeaderCrc = CrcOf(Header);
  if (Number(4, "checksum") != HeaderCrc)
    Refuse("damaged at offset 0: the header does not match its checksum");
  // The loop accepts any type and repeated names; such definitions are caught here, even if their
  // checksum holds.
  if (const auto Problem = ArchiveFieldsProblem(Archive.Fields))
    Refuse("damaged header: " + *Problem);
  // At is now past the checksum, which is where the first frame begins.
  Archive.End = At;
  Archive.Crc = HeaderCrc;
  return Archive;
}

// Goes through TChainV2 so that the chain written and the chain built up frame by frame come from
// the same code.
std::uint32_t ChainV2(std::uint32_t Previous, const std::vector<TFileRange>& Frames,
                      std::uint64_t CommitOffset) {
  TChainV2 Chain;
  for (const TFileRange& Frame : Frames) Chain.Add(Frame);
  return Chain.Of(Previous, CommitOffset);
}

// Each frame adds 16 bytes to the CRC, so the order of the calls matters and must be the order of
// the frames.
void TChainV2::Add(const TFileRange& Frame) {
  std::string Bytes;
  Put(Bytes, Frame.Offset, 8);
  Put(Bytes, Frame.Length, 8);
  crc_ = Crc32c(crc_, Bytes.data(), Bytes.size());
  bytes_ += Bytes.size();
}

// Joins the CRC of Previous with that of the frames as if their bytes had been hashed in one run,
// then continues with the commit's offset. For two frames that covers 4 + 32 + 8 = 44 bytes.
// Previous is needed only here, and since nothing is changed, the question can be asked again with
// other arguments.
std::uint32_t TChainV2::Of(std::uint32_t Previous, std::uint64_t CommitOffset) const {
  std::string Bytes;
  Put(Bytes, Previous, 4);
  std::uint32_t Crc = Crc32cCombine(CrcOf(Bytes), crc_, bytes_);
  Bytes.clear();
  Put(Bytes, CommitOffset, 8);
  return Crc32c(Crc, Bytes.data(), Bytes.size());
}

// All blobs form one CRC stream in field order; strings and nulls add nothing, so a record without
// blob bytes must carry a content CRC of 0. REQUIRES one value per field and blobs that lie within
// the source, which ParseRecord checks before it calls this.
bool RecordContentSound(TArchiveSource& Source, const std::vector<TArchiveField>& Fields,
                        const TStoredRecord& Record) {
  std::uint32_t Crc = 0;
  std::unique_ptr<char[]> Buffer;
  for (std::size_t I = 0; I < Fields.size(); ++I) {
    const TStoredValue& Value = Record.Values[I];
    if (Fields[I].Type != ArchiveTypeBlob || Value.Null) continue;
    // Allocated at the first blob that is not null and shared by the rest, so a record of strings
    // and nulls costs no buffer.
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

// Does not check the definitions: ones that ArchiveFieldsProblem objects to would give a header
// that ReadHeaderV2 refuses. One field named "id" gives 8 + 4 + 4 + 18 + 4 = 38 bytes.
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

// Takes the stored checksum from the last four bytes instead of computing it, so Header must be
// complete and end there.
std::uint32_t HeaderCrcV2(const std::string& Header) {
  return static_cast<std::uint32_t>(
      Little(reinterpret_cast<const std::uint8_t*>(Header.data()) + Header.size() - 4, 4));
}

// Must stay in step with RecordHeadV2. Three fields with strings of 5 and 3 bytes give 12 + 24 + 8
// = 44.
std::uint64_t RecordHeadLength(const std::vector<TArchiveField>& Fields,
                               const std::vector<std::string>& Strings) {
  std::uint64_t Length = RecordFixedBytes + 8 * std::uint64_t{Fields.size()};
  for (const std::string& Value : Strings) Length += Value.size();
  return Length;
}

// Lengths needs an entry for each field, and a string's entry must equal its size in Strings:
// ParseRecord cuts the strings apart by those lengths alone. Neither is checked here.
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
  // Overwrites the placeholder in place, lowest byte first as Put would; the tag in bytes 0 to 3
  // stays outside the checksum.
  for (int I = 0; I < 4; ++I)
    Out[4 + static_cast<std::size_t>(I)] = static_cast<char>(Crc >> (8 * I));
  return Out;
}

// The same sum as in ParseCommit, which must agree with it: 32 bytes without ranges, 64 with two.
std::uint64_t CommitLengthV2(std::size_t Erased) {
  // tag, sequence, end, count, the ranges, chain, crc
  return 4 + 8 + 8 + 4 + 16 * std::uint64_t{Erased} + 4 + 4;
}

// Frames are not listed in the commit; they enter it through the chain alone, whereas the Erased
// ranges are written out.
std::string CommitV2(TCommitState& State, std::uint64_t Offset,
                     const std::vector<TFileRange>& Frames, const std::vector<TFileRange>& Erased) {
  std::string Out;
  Put(Out, FrameCommit, 4);
  Put(Out, State.Sequence + 1, 8);
  // The length is needed before the frame is built, because the end offset stands ahead of the
  // ranges.
  const std::uint64_t Length = CommitLengthV2(Erased.size());
  Put(Out, Offset + Length, 8);
  Put(Out, Erased.size(), 4);
  for (const TFileRange& Range : Erased) {
    Put(Out, Range.Offset, 8);
    Put(Out, Range.Length, 8);
  }
  const std::uint32_t Chain = ChainV2(State.Chain, Frames, Offset);
  Put(Out, Chain, 4);
  Put(Out, CrcOf(Out), 4);
  // State moves on as soon as the bytes exist, before the caller has written them, so a caller
  // that may fail to write needs a copy of the old one. The chain above must be computed first, as
  // it uses the previous State.Chain.
  State = {State.Sequence + 1, Offset + Length, Chain};
  return Out;
}

// Returns just the 16 head bytes, though Length counts the whole frame: for a Length of 100, the
// caller has 84 zeros to put after them.
std::string ErasedHeadV2(std::uint64_t Length) {
  std::string Out;
  Put(Out, FrameErased, 4);
  Put(Out, Length, 8);
  Put(Out, CrcOf(Out), 4);
  return Out;
}

}  // namespace fp
