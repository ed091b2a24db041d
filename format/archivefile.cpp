#include "format/archivefile.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "format/crc32c.h"

namespace fp {

namespace {

// magic, version, field count, record count, checksum: the least any file holds.
constexpr std::size_t SmallestFile = 8 + 4 + 4 + 8 + 4;
// name length, type, size, flags and a name of one byte: the least a definition takes.
constexpr std::size_t SmallestDefinition = 4 + 1 + 4 + 4 + 4;

[[noreturn]] void Refuse(const std::string& Reason) { throw TArchiveFormatError(Reason); }

// Reads the file's fields with every length checked against what is left, so a hostile
// length can neither read past the end nor make anything allocate more than the file holds.
class TReader {
 public:
  TReader(const std::uint8_t* Data, std::size_t Size) : data_(Data), size_(Size) {}

  std::size_t Left() const { return size_ - at_; }
  // Leaves the last Count bytes out of what can be read.
  void Exclude(std::size_t Count) { size_ -= Count; }
  std::size_t Offset() const { return at_; }

  std::uint32_t U32(const char* What) { return static_cast<std::uint32_t>(Number(4, What)); }
  std::uint64_t U64(const char* What) { return Number(8, What); }
  const std::uint8_t* Bytes(std::uint64_t Count, const std::string& What) {
    if (Count > Left())
      Damaged(What + ": length " + std::to_string(Count) + " exceeds the " +
              std::to_string(Left()) + " bytes left");
    const std::uint8_t* Start = data_ + at_;
    at_ += static_cast<std::size_t>(Count);
    return Start;
  }

  [[noreturn]] void Damaged(const std::string& Reason) const {
    Refuse("damaged at offset " + std::to_string(at_) + ": " + Reason);
  }

 private:
  std::uint64_t Number(std::size_t Width, const char* What) {
    if (Left() < Width) Damaged(std::string(What) + " runs past the end");
    std::uint64_t Value = 0;
    for (std::size_t I = 0; I < Width; ++I) Value |= std::uint64_t{data_[at_ + I]} << (8 * I);
    at_ += Width;
    return Value;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Streams the file out through one buffer and keeps the checksum of everything written.
// Large values bypass the buffer, so the whole file never exists twice in memory.
class TWriter {
 public:
  using TWrite = std::function<void(const void*, std::size_t)>;

  TWriter(const TWrite& Write, std::size_t Expected)
      : write_(Write),
        capacity_(std::clamp<std::size_t>(Expected, 4096, 256u << 10)),
        buffer_(new std::uint8_t[capacity_]) {}

  void U32(std::uint32_t Value) { Number(Value, 4); }
  void U64(std::uint64_t Value) { Number(Value, 8); }
  void Bytes(const void* Data, std::size_t Size) {
    if (Size >= capacity_ / 4) {
      Flush();
      Emit(Data, Size);
      return;
    }
    if (used_ + Size > capacity_) Flush();
    std::memcpy(buffer_.get() + used_, Data, Size);
    used_ += Size;
  }
  // Writes Size bytes that stood in another file between points whose CRCs were Before and
  // After: the checksum follows from those, and the bytes go out without being read here.
  void Carry(const void* Data, std::size_t Size, std::uint32_t Before, std::uint32_t After) {
    Flush();
    crc_ = Crc32cCombine(crc_ ^ Before, After, Size);
    write_(Data, Size);
  }
  // Writes the checksum of everything so far, last.
  void Finish() {
    Flush();
    std::uint8_t Tail[4];
    for (std::size_t I = 0; I < 4; ++I) Tail[I] = static_cast<std::uint8_t>(crc_ >> (8 * I));
    write_(Tail, sizeof Tail);
  }

 private:
  void Number(std::uint64_t Value, std::size_t Width) {
    std::uint8_t Little[8];
    for (std::size_t I = 0; I < Width; ++I) Little[I] = static_cast<std::uint8_t>(Value >> (8 * I));
    Bytes(Little, Width);
  }
  void Flush() {
    if (used_ == 0) return;
    Emit(buffer_.get(), used_);
    used_ = 0;
  }
  void Emit(const void* Data, std::size_t Size) {
    crc_ = Crc32c(crc_, Data, Size);
    write_(Data, Size);
  }

  const TWrite& write_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace

std::optional<std::string> ArchiveFieldsProblem(const std::vector<TArchiveField>& Fields) {
  if (Fields.empty()) return "no field definitions";
  std::unordered_set<std::string> Names;
  for (const TArchiveField& Field : Fields) {
    if (Field.Name.empty() || Field.Name.size() > ArchiveMaxNameLength)
      return "a field name must be 1 to 255 bytes long";
    if (!Names.insert(Field.Name).second) return "duplicate field name '" + Field.Name + "'";
    if (Field.Type != ArchiveTypeString && Field.Type != ArchiveTypeBlob)
      return "field '" + Field.Name + "' has no supported type";
    if (Field.Size < 0 || (Field.Type == ArchiveTypeString && Field.Size < 1))
      return "field '" + Field.Name + "' has an invalid size " + std::to_string(Field.Size);
  }
  return std::nullopt;
}

namespace {

// Checks the magic, the version and the least size, and returns the reader past the version
// with the checksum left out of what it reads.
TReader ReadHead(const std::uint8_t* Data, std::size_t Size) {
  const std::size_t Compared = std::min(Size, sizeof ArchiveMagic);
  if (std::memcmp(Data, ArchiveMagic, Compared) != 0)
    Refuse("not a file of this dataset's format (wrong magic bytes)");
  const auto Truncated = [&] {
    Refuse("truncated (" + std::to_string(Size) + " bytes, too short for any file of this format)");
  };
  // The version comes first: a later version may lay out everything after it differently.
  if (Size < sizeof ArchiveMagic + 4) Truncated();
  TReader In(Data, Size);
  In.Bytes(sizeof ArchiveMagic, "magic");
  const std::uint32_t Version = In.U32("version");
  if (Version != ArchiveVersion)
    Refuse("format version " + std::to_string(Version) +
           " is not supported (this program reads version " + std::to_string(ArchiveVersion) + ")");
  if (Size < SmallestFile) Truncated();
  In.Exclude(4);  // the checksum
  return In;
}

[[noreturn]] void RefuseMismatch(std::uint32_t Stored, std::uint32_t Computed) {
  char Detail[96];
  std::snprintf(Detail, sizeof Detail, "stored 0x%08X, computed 0x%08X",
                static_cast<unsigned>(Stored), static_cast<unsigned>(Computed));
  Refuse(std::string("checksum mismatch (") + Detail + "); the file is damaged or truncated");
}

// The field count and each definition, every one checked as it is read.
std::vector<TArchiveField> ReadFields(TReader& In) {
  const std::uint32_t Count = In.U32("field count");
  // No count can make the vector outgrow the file.
  if (Count == 0 || Count > In.Left() / SmallestDefinition)
    In.Damaged("impossible field count " + std::to_string(Count));
  std::vector<TArchiveField> Fields(Count);
  for (TArchiveField& Field : Fields) {
    const std::uint32_t NameLength = In.U32("field name length");
    if (NameLength == 0 || NameLength > ArchiveMaxNameLength)
      In.Damaged("field name length " + std::to_string(NameLength) + " is not 1 to 255");
    const auto* Name = In.Bytes(NameLength, "field name");
    Field.Name.assign(reinterpret_cast<const char*>(Name), NameLength);
    Field.Type = In.U32("field type");
    if (Field.Type != ArchiveTypeString && Field.Type != ArchiveTypeBlob)
      In.Damaged("field '" + Field.Name + "' has unknown type " + std::to_string(Field.Type));
    const std::uint32_t FieldSize = In.U32("field size");
    if (FieldSize > static_cast<std::uint32_t>(INT_MAX))
      In.Damaged("field '" + Field.Name + "' has size " + std::to_string(FieldSize));
    Field.Size = static_cast<int>(FieldSize);
    const std::uint32_t Flags = In.U32("field flags");
    if (Flags & ~ArchiveFlagRequired) In.Damaged("field '" + Field.Name + "' has unknown flags");
    Field.Required = (Flags & ArchiveFlagRequired) != 0;
  }
  if (const auto Problem = ArchiveFieldsProblem(Fields)) In.Damaged(*Problem);
  return Fields;
}

// The record count and every value, each with the CRC before and after it; returns the CRC of
// everything read, which the stored checksum must match.
std::uint32_t ReadValues(TReader& In, const std::uint8_t* Data, TArchiveContent& Content) {
  const std::uint64_t Count = Content.Fields.size();
  const std::uint64_t Records = In.U64("record count");
  // Every value takes at least its 8-byte length.
  if (Records > In.Left() / (8 * Count))
    In.Damaged("record count " + std::to_string(Records) + " cannot fit in the " +
               std::to_string(In.Left()) + " bytes left");
  Content.Values.reserve(static_cast<std::size_t>(Records) * Content.Fields.size());
  std::uint32_t Crc = Crc32c(0, Data, In.Offset());
  for (std::uint64_t Record = 0; Record < Records; ++Record)
    for (const TArchiveField& Field : Content.Fields) {
      // Put into words only when something is wrong: this loop runs for every value.
      const auto What = [&] {
        return "record " + std::to_string(Record) + ", field '" + Field.Name + "'";
      };
      const std::uint8_t* Encoded = Data + In.Offset();
      const std::uint64_t Length = In.U64("value length");
      if (Length == ArchiveNullLength) {
        if (Field.Required) In.Damaged(What() + " is required but null");
        Crc = Crc32c(Crc, Encoded, 8);
        Content.Values.push_back({});
        continue;
      }
      if (Field.Type == ArchiveTypeString && Length > static_cast<std::uint64_t>(Field.Size))
        In.Damaged(What() + " is " + std::to_string(Length) + " bytes, more than its size " +
                   std::to_string(Field.Size));
      if (Length > In.Left())
        In.Damaged(What() + ": length " + std::to_string(Length) + " exceeds the " +
                   std::to_string(In.Left()) + " bytes left");
      TArchiveValue Value{In.Bytes(Length, {}), static_cast<std::size_t>(Length), Crc, 0, true};
      Crc = Value.CrcAfter = Crc32c(Crc, Encoded, 8 + Value.Size);
      Content.Values.push_back(Value);
    }
  if (In.Left() != 0) In.Damaged(std::to_string(In.Left()) + " bytes follow the last record");
  return Crc;
}

}  // namespace

TArchiveContent ReadArchive(const std::uint8_t* Data, std::size_t Size) {
  static const std::uint8_t Nothing = 0;
  if (!Data) Data = &Nothing;  // an empty file may come without a buffer
  TReader In = ReadHead(Data, Size);
  std::uint32_t Stored = 0;
  for (std::size_t I = 0; I < 4; ++I) Stored |= std::uint32_t{Data[Size - 4 + I]} << (8 * I);

  // The checksum is summed value by value as the structure is read, so that each loaded value
  // knows the CRC before and after it (see TArchiveValue).
  TArchiveContent Content;
  std::uint32_t Computed = 0;
  try {
    Content.Fields = ReadFields(In);
    Computed = ReadValues(In, Data, Content);
  } catch (const TArchiveFormatError&) {
    // Damage breaks the structure more often than not; the checksum then names the cause.
    const std::uint32_t Whole = Crc32c(0, Data, Size - 4);
    if (Whole != Stored) RefuseMismatch(Stored, Whole);
    throw;
  }
  if (Computed != Stored) RefuseMismatch(Stored, Computed);
  return Content;
}

void WriteArchive(const std::vector<TArchiveField>& Fields, std::span<const TArchiveValue> Values,
                  const std::function<void(const void* Data, std::size_t Size)>& Write) {
  std::size_t Expected = SmallestFile;
  for (const TArchiveValue& Value : Values) Expected += 8 + Value.Size;

  TWriter Out(Write, Expected);
  Out.Bytes(ArchiveMagic, sizeof ArchiveMagic);
  Out.U32(ArchiveVersion);
  Out.U32(static_cast<std::uint32_t>(Fields.size()));
  for (const TArchiveField& Field : Fields) {
    Out.U32(static_cast<std::uint32_t>(Field.Name.size()));
    Out.Bytes(Field.Name.data(), Field.Name.size());
    Out.U32(Field.Type);
    Out.U32(static_cast<std::uint32_t>(Field.Size));
    Out.U32(Field.Required ? ArchiveFlagRequired : 0);
  }
  Out.U64(Fields.empty() ? 0 : Values.size() / Fields.size());
  // Values loaded from a file sit there already encoded, each after its length; a stretch of
  // them that is still unbroken goes out in one piece, straight from the loaded bytes.
  const TArchiveValue *RunFirst = nullptr, *RunLast = nullptr;
  const auto EndRun = [&] {
    if (!RunFirst) return;
    const std::uint8_t* Begin = RunFirst->Data - 8;
    Out.Carry(Begin, static_cast<std::size_t>(RunLast->Data + RunLast->Size - Begin),
              RunFirst->CrcBefore, RunLast->CrcAfter);
    RunFirst = RunLast = nullptr;
  };
  for (const TArchiveValue& Value : Values) {
    if (Value.Loaded) {
      if (!RunFirst || RunLast->Data + RunLast->Size != Value.Data - 8) {
        EndRun();
        RunFirst = &Value;
      }
      RunLast = &Value;
      continue;
    }
    EndRun();
    Out.U64(Value.Data ? Value.Size : ArchiveNullLength);
    if (Value.Data) Out.Bytes(Value.Data, Value.Size);
  }
  EndRun();
  Out.Finish();
}

}  // namespace fp
