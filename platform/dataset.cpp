#include "dataset.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include "crc32c.h"
#include "exceptions.h"
#include "files.h"
#include "pathbytes.h"

// The file format, version 1 (docs/archive-format.md says the same for readers):
//
//   magic        8 bytes   89 48 4F 4C 44 0D 0A 1A
//   version      u32       1
//   field count  u32       F >= 1
//   F times:     name length u32 (1..255), name bytes, type u32 (1 string, 2 blob),
//                size u32, flags u32 (bit 0: required)
//   record count u64       R
//   R times F:   length u64 (all ones: null), then that many bytes
//   checksum     u32       CRC-32C of every byte before it
//
// All integers little-endian; nothing follows the checksum.

namespace {

constexpr std::uint8_t Magic[8] = {0x89, 'H', 'O', 'L', 'D', '\r', '\n', 0x1A};
constexpr std::uint32_t FormatVersion = 1;
constexpr std::uint32_t TypeString = 1, TypeBlob = 2;
constexpr std::uint32_t FlagRequired = 1;
constexpr std::uint64_t NullLength = ~std::uint64_t{0};
constexpr std::size_t MaxNameLength = 255;
// magic, version, field count, record count, checksum: the least any file holds.
constexpr std::size_t SmallestFile = 8 + 4 + 4 + 8 + 4;

// A present value of no bytes still needs an address, as a null pointer means null.
const std::uint8_t EmptyValue = 0;

std::string Quoted(const std::filesystem::path& Path) { return "\"" + PathBytes(Path) + "\""; }

[[noreturn]] void Raise(const std::string& Message) { throw EDatabaseError(Message); }

// Checks a set of definitions; answers what is wrong, or nothing.
std::optional<std::string> ProblemWith(const std::vector<TFieldDef>& Defs) {
  if (Defs.empty()) return "no field definitions";
  std::unordered_set<std::string> Names;
  for (const TFieldDef& Def : Defs) {
    if (Def.Name.empty() || Def.Name.size() > MaxNameLength)
      return "a field name must be 1 to 255 bytes long";
    if (!Names.insert(Def.Name).second) return "duplicate field name '" + Def.Name + "'";
    if (Def.DataType != ftString && Def.DataType != ftBlob)
      return "field '" + Def.Name + "' has no supported type";
    if (Def.Size < 0 || (Def.DataType == ftString && Def.Size < 1))
      return "field '" + Def.Name + "' has an invalid size " + std::to_string(Def.Size);
  }
  return std::nullopt;
}

// Reads the file's fields with every length checked against what is left, so a hostile
// length can neither read past the end nor make anything allocate more than the file holds.
class TReader {
 public:
  TReader(const std::uint8_t* Data, std::size_t Size, std::string Where)
      : data_(Data), size_(Size), where_(std::move(Where)) {}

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
    Raise("Cannot load " + where_ + ": damaged at offset " + std::to_string(at_) + ": " + Reason);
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
  std::string where_;
};

// Streams the file out through one buffer and keeps the checksum of everything written.
// Large values bypass the buffer, so the whole file never exists twice in memory.
class TWriter {
 public:
  TWriter(TFileReplacement& File, std::size_t Expected)
      : file_(File),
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
    file_.Write(Data, Size);
  }
  // Writes the checksum of everything so far, last.
  void Finish() {
    Flush();
    std::uint8_t Tail[4];
    for (std::size_t I = 0; I < 4; ++I) Tail[I] = static_cast<std::uint8_t>(crc_ >> (8 * I));
    file_.Write(Tail, sizeof Tail);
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
    file_.Write(Data, Size);
  }

  TFileReplacement& file_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace

// --- Field definitions and fields ---------------------------------------------------------

void TFieldDefs::Add(const std::string& Name, TFieldType DataType, int Size, bool Required) {
  defs_.push_back({Name, DataType, Size, Required});
}

const TFieldDef& TFieldDefs::operator[](int Index) const {
  if (Index < 0 || Index >= Count())
    Raise("Field definition index " + std::to_string(Index) + " out of range");
  return defs_[static_cast<std::size_t>(Index)];
}

TField& TFields::operator[](int Index) const {
  if (Index < 0 || Index >= Count())
    Raise("Field index " + std::to_string(Index) + " out of range");
  return *fields_[static_cast<std::size_t>(Index)];
}

const std::string& TField::FieldName() const { return dataSet_.Def(index_).Name; }
TFieldType TField::DataType() const { return dataSet_.Def(index_).DataType; }
int TField::Size() const { return dataSet_.Def(index_).Size; }
bool TField::Required() const { return dataSet_.Def(index_).Required; }

bool TField::IsNull() const { return dataSet_.Current(index_).Data == nullptr; }

std::span<const std::uint8_t> TField::AsBytes() const {
  const TClientDataSet::TValue Value = dataSet_.Current(index_);
  if (!Value.Data) return {};
  return {Value.Data, Value.Size};
}

std::string TField::AsString() const {
  const auto Bytes = AsBytes();
  return std::string(Bytes.begin(), Bytes.end());
}

void TField::SetAsString(std::string_view Value) {
  dataSet_.CheckEditing();
  if (DataType() == ftString && Value.size() > static_cast<std::size_t>(Size()))
    Raise("Value of " + std::to_string(Value.size()) + " bytes is too long for field '" +
          FieldName() + "', which holds at most " + std::to_string(Size()));
  SetBytes(std::vector<std::uint8_t>(Value.begin(), Value.end()));
}

void TField::SetBytes(std::vector<std::uint8_t> Bytes) {
  dataSet_.SetPending(index_, std::move(Bytes));
}

TBlobField& TField::AsBlobField() {
  if (auto* Blob = dynamic_cast<TBlobField*>(this)) return *Blob;
  Raise("Field '" + FieldName() + "' is not a blob field");
}

void TBlobField::LoadFromFile(const std::filesystem::path& FileName) {
  dataSet_.CheckEditing();
  const std::unique_ptr<TExclusiveFile> File = TExclusiveFile::Open(FileName);
  LoadFromFile(*File);
}

void TBlobField::LoadFromFile(TExclusiveFile& File) {
  dataSet_.CheckEditing();
  SetBytes(File.ReadAll());
}

// --- The dataset --------------------------------------------------------------------------

TClientDataSet::TClientDataSet() = default;

TClientDataSet::~TClientDataSet() { Release(); }

void TClientDataSet::CheckActive() const {
  if (!Active()) Raise("Cannot perform this operation on a closed dataset");
}

void TClientDataSet::CheckBrowse() const {
  CheckActive();
  if (state_ != dsBrowse) Raise("Dataset is in edit or insert mode; post the record first");
}

void TClientDataSet::CheckEditing() const {
  if (state_ != dsEdit && state_ != dsInsert) Raise("Dataset not in edit or insert mode");
}

void TClientDataSet::MakeFields() {
  Fields.fields_.clear();
  for (std::size_t I = 0; I < FieldCount(); ++I) {
    const int Index = static_cast<int>(I);
    if (FieldDefs.defs_[I].DataType == ftBlob)
      Fields.fields_.push_back(std::unique_ptr<TField>(new TBlobField(*this, Index)));
    else
      Fields.fields_.push_back(std::unique_ptr<TField>(new TStringField(*this, Index)));
  }
}

void TClientDataSet::Release() noexcept {
  state_ = dsInactive;
  Fields.fields_.clear();
  // Swapped out rather than cleared, so the memory really goes back.
  std::vector<TValue>().swap(values_);
  std::vector<std::vector<std::uint8_t>>().swap(owned_);
  std::vector<TValue>().swap(pending_);
  std::vector<std::vector<std::uint8_t>>().swap(pendingOwned_);
  content_ = TFileContent{};
  recNo_ = 0;
  posted_ = false;
}

void TClientDataSet::CreateDataSet() {
  if (Active()) Raise("Cannot create a dataset that is open");
  if (const auto Problem = ProblemWith(FieldDefs.defs_))
    Raise("Cannot create the dataset: " + *Problem);
  Release();
  MakeFields();
  state_ = dsBrowse;
}

void TClientDataSet::Open() {
  if (Active()) return;
  if (FileName.empty()) Raise("Missing data provider or data packet");
  std::optional<TFileContent> Content = ReadWholeFile(FileName);
  if (!Content) Raise("Missing data provider or data packet: no file " + Quoted(FileName));
  Load(*Content);
  content_ = std::move(*Content);
  MakeFields();
  recNo_ = 0;
  posted_ = false;
  state_ = dsBrowse;
}

void TClientDataSet::Load(const TFileContent& Content) {
  const std::string Where = Quoted(FileName);
  const std::uint8_t* Data = Content.Data.get();
  static const std::uint8_t Nothing = 0;
  if (!Data) Data = &Nothing;  // an empty file may come without a buffer
  const std::size_t Size = Content.Size;

  const std::size_t Compared = std::min(Size, sizeof Magic);
  if (std::memcmp(Data, Magic, Compared) != 0)
    Raise("Cannot load " + Where + ": not a file of this dataset's format (wrong magic bytes)");
  const auto Truncated = [&] {
    Raise("Cannot load " + Where + ": truncated (" + std::to_string(Size) +
          " bytes, too short for any file of this format)");
  };
  // The version comes first: a later version may lay out everything after it differently.
  if (Size < sizeof Magic + 4) Truncated();
  TReader In(Data, Size, Where);
  In.Bytes(sizeof Magic, "magic");
  const std::uint32_t Version = In.U32("version");
  if (Version != FormatVersion)
    Raise("Cannot load " + Where + ": format version " + std::to_string(Version) +
          " is not supported (this program reads version " + std::to_string(FormatVersion) + ")");
  if (Size < SmallestFile) Truncated();
  In.Exclude(4);  // the checksum

  std::uint32_t Stored = 0;
  for (std::size_t I = 0; I < 4; ++I) Stored |= std::uint32_t{Data[Size - 4 + I]} << (8 * I);
  const auto Mismatch = [&](std::uint32_t Computed) {
    char Detail[96];
    std::snprintf(Detail, sizeof Detail, "stored 0x%08X, computed 0x%08X",
                  static_cast<unsigned>(Stored), static_cast<unsigned>(Computed));
    Raise("Cannot load " + Where + ": checksum mismatch (" + Detail +
          "); the file is damaged or truncated");
  };

  // The checksum is summed value by value as the structure is read, so that each loaded value
  // knows the CRC before and after it (see TValue). Every length is checked against what is
  // left, so no field, sound checksum or not, can make this read or allocate beyond the file.
  std::vector<TFieldDef> Defs;
  std::vector<TValue> Values;
  std::uint32_t Computed = 0;
  try {
    const std::uint32_t Count = In.U32("field count");
    // Each definition takes at least 17 bytes: no count can make the vector outgrow the file.
    if (Count == 0 || Count > In.Left() / 17)
      In.Damaged("impossible field count " + std::to_string(Count));
    Defs.resize(Count);
    for (TFieldDef& Def : Defs) {
      const std::uint32_t NameLength = In.U32("field name length");
      if (NameLength == 0 || NameLength > MaxNameLength)
        In.Damaged("field name length " + std::to_string(NameLength) + " is not 1 to 255");
      const auto* Name = In.Bytes(NameLength, "field name");
      Def.Name.assign(reinterpret_cast<const char*>(Name), NameLength);
      const std::uint32_t Type = In.U32("field type");
      if (Type != TypeString && Type != TypeBlob)
        In.Damaged("field '" + Def.Name + "' has unknown type " + std::to_string(Type));
      Def.DataType = Type == TypeString ? ftString : ftBlob;
      const std::uint32_t FieldSize = In.U32("field size");
      if (FieldSize > static_cast<std::uint32_t>(INT_MAX))
        In.Damaged("field '" + Def.Name + "' has size " + std::to_string(FieldSize));
      Def.Size = static_cast<int>(FieldSize);
      const std::uint32_t Flags = In.U32("field flags");
      if (Flags & ~FlagRequired) In.Damaged("field '" + Def.Name + "' has unknown flags");
      Def.Required = (Flags & FlagRequired) != 0;
    }
    if (const auto Problem = ProblemWith(Defs)) In.Damaged(*Problem);

    const std::uint64_t Records = In.U64("record count");
    // Every value takes at least its 8-byte length.
    if (Records > In.Left() / (8 * std::uint64_t{Count}))
      In.Damaged("record count " + std::to_string(Records) + " cannot fit in the " +
                 std::to_string(In.Left()) + " bytes left");
    Values.reserve(static_cast<std::size_t>(Records) * Count);
    std::uint32_t Crc = Crc32c(0, Data, In.Offset());
    for (std::uint64_t Record = 0; Record < Records; ++Record)
      for (const TFieldDef& Def : Defs) {
        // Put into words only when something is wrong: this loop runs for every value.
        const auto What = [&] {
          return "record " + std::to_string(Record) + ", field '" + Def.Name + "'";
        };
        const std::uint8_t* Encoded = Data + In.Offset();
        const std::uint64_t Length = In.U64("value length");
        if (Length == NullLength) {
          if (Def.Required) In.Damaged(What() + " is required but null");
          Crc = Crc32c(Crc, Encoded, 8);
          Values.push_back({});
          continue;
        }
        if (Def.DataType == ftString && Length > static_cast<std::uint64_t>(Def.Size))
          In.Damaged(What() + " is " + std::to_string(Length) + " bytes, more than its size " +
                     std::to_string(Def.Size));
        if (Length > In.Left())
          In.Damaged(What() + ": length " + std::to_string(Length) + " exceeds the " +
                     std::to_string(In.Left()) + " bytes left");
        TValue Value{In.Bytes(Length, {}), static_cast<std::size_t>(Length), Crc, 0, true};
        Crc = Value.CrcAfter = Crc32c(Crc, Encoded, 8 + Value.Size);
        Values.push_back(Value);
      }
    if (In.Left() != 0) In.Damaged(std::to_string(In.Left()) + " bytes follow the last record");
    Computed = Crc;
  } catch (const EDatabaseError&) {
    // Damage breaks the structure more often than not; the checksum then names the cause.
    const std::uint32_t Whole = Crc32c(0, Data, Size - 4);
    if (Whole != Stored) Mismatch(Whole);
    throw;
  }
  if (Computed != Stored) Mismatch(Computed);

  FieldDefs.defs_ = std::move(Defs);
  values_ = std::move(Values);
}

void TClientDataSet::WriteTo(const std::filesystem::path& Target, bool Closing) {
  std::size_t Expected = SmallestFile;
  for (const TValue& Value : values_) Expected += 8 + Value.Size;

  TFileReplacement File(Target);
  TWriter Out(File, Expected);
  Out.Bytes(Magic, sizeof Magic);
  Out.U32(FormatVersion);
  Out.U32(static_cast<std::uint32_t>(FieldCount()));
  for (const TFieldDef& Def : FieldDefs.defs_) {
    Out.U32(static_cast<std::uint32_t>(Def.Name.size()));
    Out.Bytes(Def.Name.data(), Def.Name.size());
    Out.U32(Def.DataType == ftString ? TypeString : TypeBlob);
    Out.U32(static_cast<std::uint32_t>(Def.Size));
    Out.U32(Def.Required ? FlagRequired : 0);
  }
  Out.U64(static_cast<std::uint64_t>(RecordCount()));
  // Values loaded from the file sit there already encoded, each after its length; a stretch
  // of them that is still unbroken goes out in one piece, straight from the loaded content.
  const TValue *RunFirst = nullptr, *RunLast = nullptr;
  const auto EndRun = [&] {
    if (!RunFirst) return;
    const std::uint8_t* Begin = RunFirst->Data - 8;
    Out.Carry(Begin, static_cast<std::size_t>(RunLast->Data + RunLast->Size - Begin),
              RunFirst->CrcBefore, RunLast->CrcAfter);
    RunFirst = RunLast = nullptr;
  };
  for (const TValue& Value : values_) {
    if (Value.Loaded) {
      if (!RunFirst || RunLast->Data + RunLast->Size != Value.Data - 8) {
        EndRun();
        RunFirst = &Value;
      }
      RunLast = &Value;
      continue;
    }
    EndRun();
    Out.U64(Value.Data ? Value.Size : NullLength);
    if (Value.Data) Out.Bytes(Value.Data, Value.Size);
  }
  EndRun();
  Out.Finish();
  // Every byte is out: a closing dataset lets go of the file it was loaded from, which may be
  // the one about to be replaced (Windows refuses to replace a file while it is mapped).
  if (Closing) Release();
  File.Commit();
}

void TClientDataSet::Close() {
  if (!Active()) return;
  std::exception_ptr Failure;
  if (posted_ && !FileName.empty()) {
    state_ = dsBrowse;  // the unposted record, if any, is not written
    try {
      WriteTo(FileName, true);
    } catch (...) {
      Failure = std::current_exception();
    }
  }
  Release();
  if (Failure) std::rethrow_exception(Failure);
}

void TClientDataSet::SaveToFile(const std::filesystem::path& Name, TDataPacketFormat) {
  CheckBrowse();
  const std::filesystem::path& Target = Name.empty() ? FileName : Name;
  if (Target.empty()) Raise("Cannot save the dataset: no file name");
  // The dataset stays open, so the loaded bytes must outlive a file they may pin.
  if (content_.PinsFile) Unpin();
  WriteTo(Target, false);
  if (Target == FileName) posted_ = false;
}

void TClientDataSet::Unpin() {
  const std::uint8_t* Old = content_.Data.get();
  std::unique_ptr<std::uint8_t[]> Copy(new std::uint8_t[content_.Size ? content_.Size : 1]);
  std::memcpy(Copy.get(), Old, content_.Size);
  for (std::vector<TValue>* Values : {&values_, &pending_})
    for (TValue& Value : *Values)
      if (Value.Loaded) Value.Data = Copy.get() + (Value.Data - Old);
  content_.Data = std::shared_ptr<const std::uint8_t>(
      Copy.release(), [](const std::uint8_t* Bytes) { delete[] Bytes; });
  content_.PinsFile = false;
}

int TClientDataSet::RecordCount() const {
  return FieldCount() ? static_cast<int>(values_.size() / FieldCount()) : 0;
}

void TClientDataSet::First() {
  CheckBrowse();
  recNo_ = 0;
}

void TClientDataSet::Next() {
  CheckBrowse();
  if (recNo_ < static_cast<std::size_t>(RecordCount())) ++recNo_;
}

bool TClientDataSet::Eof() const { return recNo_ >= static_cast<std::size_t>(RecordCount()); }

bool TClientDataSet::FindKey(std::initializer_list<std::string_view> KeyValues) {
  CheckBrowse();
  if (IndexFieldNames.empty()) Raise("No index currently active");
  const auto Def = std::find_if(FieldDefs.defs_.begin(), FieldDefs.defs_.end(),
                                [&](const TFieldDef& D) { return D.Name == IndexFieldNames; });
  if (Def == FieldDefs.defs_.end()) Raise("Field '" + IndexFieldNames + "' not found");
  if (KeyValues.size() != 1)
    Raise("FindKey takes exactly one value for the index on '" + IndexFieldNames + "'");
  const std::string_view Key = *KeyValues.begin();
  const std::size_t Column = static_cast<std::size_t>(Def - FieldDefs.defs_.begin());
  const std::size_t Count = static_cast<std::size_t>(RecordCount());
  // A store rewrites the whole file anyway; one pass over the keys costs far less than that.
  for (std::size_t Record = 0; Record < Count; ++Record) {
    const TValue& Value = values_[Record * FieldCount() + Column];
    if (Value.Data && Value.Size == Key.size() &&
        std::memcmp(Value.Data, Key.data(), Key.size()) == 0) {
      recNo_ = Record;
      return true;
    }
  }
  return false;
}

void TClientDataSet::Edit() {
  CheckBrowse();
  if (Eof()) Raise("Cannot perform this operation on an empty dataset or past its last record");
  const auto Begin = values_.begin() + static_cast<std::ptrdiff_t>(recNo_ * FieldCount());
  pending_.assign(Begin, Begin + static_cast<std::ptrdiff_t>(FieldCount()));
  pendingOwned_.assign(FieldCount(), {});
  state_ = dsEdit;
}

void TClientDataSet::Insert() {
  CheckBrowse();
  pending_.assign(FieldCount(), TValue{});
  pendingOwned_.assign(FieldCount(), {});
  state_ = dsInsert;
}

void TClientDataSet::SetPending(int Index, std::vector<std::uint8_t> Bytes) {
  const std::size_t I = static_cast<std::size_t>(Index);
  pendingOwned_[I] = std::move(Bytes);
  pending_[I] = {pendingOwned_[I].empty() ? &EmptyValue : pendingOwned_[I].data(),
                 pendingOwned_[I].size()};
}

void TClientDataSet::Post() {
  CheckEditing();
  for (std::size_t I = 0; I < FieldCount(); ++I)
    if (FieldDefs.defs_[I].Required && !pending_[I].Data)
      Raise("Field '" + FieldDefs.defs_[I].Name + "' must have a value");
  // Moving a vector keeps its buffer, so the pending values' pointers stay good.
  owned_.reserve(owned_.size() + FieldCount());
  for (auto& Bytes : pendingOwned_)
    if (!Bytes.empty()) owned_.push_back(std::move(Bytes));
  if (state_ == dsEdit) {
    std::copy(pending_.begin(), pending_.end(),
              values_.begin() + static_cast<std::ptrdiff_t>(recNo_ * FieldCount()));
  } else {
    values_.insert(values_.end(), pending_.begin(), pending_.end());
    recNo_ = static_cast<std::size_t>(RecordCount()) - 1;
  }
  pending_.clear();
  pendingOwned_.clear();
  posted_ = true;
  state_ = dsBrowse;
}

TClientDataSet::TValue TClientDataSet::Current(int Index) const {
  CheckActive();
  const std::size_t I = static_cast<std::size_t>(Index);
  if (state_ == dsEdit || state_ == dsInsert) return pending_[I];
  if (Eof()) return {};
  return values_[recNo_ * FieldCount() + I];
}
