#include "platform/dataset.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "format/crc32c.h"
#include "format/pathbytes.h"
#include "platform/archivestore.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "store/logwrite.h"
#include "store/recordwrite.h"

namespace fp {

namespace {

[[noreturn]] void Raise(const std::string& Message) { throw EDatabaseError(Message); }

// The definitions as the file keeps them; a type the file has no code for gets 0, which the
// codec refuses.
std::vector<TArchiveField> ArchiveFields(const std::vector<TFieldDef>& Defs) {
  std::vector<TArchiveField> Fields;
  Fields.reserve(Defs.size());
  for (const TFieldDef& Def : Defs) {
    const std::uint32_t Type = Def.DataType == ftString ? ArchiveTypeString
                               : Def.DataType == ftBlob ? ArchiveTypeBlob
                                                        : 0;
    Fields.push_back({Def.Name, Type, Def.Size, Def.Required});
  }
  return Fields;
}

std::vector<TFieldDef> FieldDefsOf(const std::vector<TArchiveField>& Fields) {
  std::vector<TFieldDef> Defs;
  Defs.reserve(Fields.size());
  for (const TArchiveField& Field : Fields)
    Defs.push_back({Field.Name, Field.Type == ArchiveTypeString ? ftString : ftBlob, Field.Size,
                    Field.Required});
  return Defs;
}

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

bool TField::IsNull() const { return dataSet_.Current(index_).Null; }

std::span<const std::uint8_t> TField::AsBytes() const {
  return dataSet_.CellBytes(dataSet_.CurrentRow(), static_cast<std::size_t>(index_));
}

std::uint64_t TField::DataSize() const {
  return TClientDataSet::StoredLength(dataSet_.Current(index_));
}

void TField::ReadPieces(const std::function<void(const void* Data, std::size_t Size)>& Take) const {
  dataSet_.CellPieces(dataSet_.Current(index_), Take);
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
  TClientDataSet::TCell Cell;
  Cell.Null = false;
  Cell.Bytes = Value;
  dataSet_.SetPending(index_, Cell);
}

TBlobField& TField::AsBlobField() {
  if (auto* Blob = dynamic_cast<TBlobField*>(this)) return *Blob;
  Raise("Field '" + FieldName() + "' is not a blob field");
}

void TBlobField::LoadFromFile(TExclusiveFile& File) {
  dataSet_.CheckEditing();
  TClientDataSet::TCell Cell;
  Cell.Null = false;
  Cell.Where = TClientDataSet::TWhere::HeldFile;
  Cell.Held = &File;
  dataSet_.SetPending(Index(), Cell);
}

// --- A row's values ------------------------------------------------------------------------

namespace {

constexpr std::size_t CellsHead = 8;  // the count of values and of bytes, u32 each

std::uint32_t U32At(const std::uint8_t* Block, std::size_t At) {
  std::uint32_t Value;
  std::memcpy(&Value, Block + At, sizeof Value);
  return Value;
}

}  // namespace

// A value as a row's block keeps it. Memory: Length bytes at Offset among the row's bytes;
// Archive: Length bytes at Offset in the file; HeldFile: the file itself, and Length what was
// read of it. The kind tells which of Offset and Held the value has.
struct TClientDataSet::TCells::TPacked {
  union {
    std::uint64_t Offset = 0;
    TExclusiveFile* Held;
  };
  std::uint64_t LengthKind = 0;  // the length in the low 62 bits; above: 0 null, else TWhere + 1

  std::uint64_t Length() const { return LengthKind & LengthMask; }
  unsigned Kind() const { return static_cast<unsigned>(LengthKind >> 62); }
  static constexpr std::uint64_t LengthMask = (std::uint64_t{1} << 62) - 1;
};

// Cell as its block keeps it; a Memory value's bytes at BytesAt among the row's bytes.
TClientDataSet::TCells::TPacked TClientDataSet::TCells::Pack(const TCell& Cell,
                                                             std::size_t BytesAt) {
  static_assert(sizeof(TPacked) == 16);
  TPacked Packed;
  if (Cell.Null) return Packed;
  std::uint64_t Length = Cell.Length;
  if (Cell.Where == TWhere::Memory) {
    Packed.Offset = BytesAt;
    Length = Cell.Bytes.size();
  } else if (Cell.Where == TWhere::HeldFile) {
    Packed.Held = Cell.Held;
  } else {
    Packed.Offset = Cell.Offset;
  }
  Packed.LengthKind = (Length & TPacked::LengthMask) |
                      (std::uint64_t{static_cast<unsigned>(Cell.Where) + 1u} << 62);
  return Packed;
}

TClientDataSet::TCells::TCells(std::size_t Count) { Assign(std::vector<TCell>(Count)); }

std::size_t TClientDataSet::TCells::size() const { return block_ ? U32At(block_.get(), 0) : 0; }

std::size_t TClientDataSet::TCells::BlockSize() const {
  if (!block_) return 0;
  return CellsHead + sizeof(TPacked) * U32At(block_.get(), 0) + U32At(block_.get(), 4);
}

TClientDataSet::TCells& TClientDataSet::TCells::operator=(const TCells& Other) {
  if (this == &Other) return *this;
  std::unique_ptr<std::uint8_t[]> Block;
  if (const std::size_t Size = Other.BlockSize()) {
    Block.reset(new std::uint8_t[Size]);
    std::memcpy(Block.get(), Other.block_.get(), Size);
  }
  block_ = std::move(Block);
  return *this;
}

TClientDataSet::TCell TClientDataSet::TCells::operator[](std::size_t I) const {
  TPacked Packed;
  std::memcpy(&Packed, block_.get() + CellsHead + sizeof Packed * I, sizeof Packed);
  TCell Cell;
  if (Packed.Kind() == 0) return Cell;
  Cell.Null = false;
  Cell.Where = static_cast<TWhere>(Packed.Kind() - 1);
  if (Cell.Where == TWhere::Memory) {
    const std::size_t Bytes = CellsHead + sizeof Packed * size();
    Cell.Bytes = {reinterpret_cast<const char*>(block_.get()) + Bytes + Packed.Offset,
                  static_cast<std::size_t>(Packed.Length())};
  } else if (Cell.Where == TWhere::HeldFile) {
    Cell.Held = Packed.Held;
    Cell.Length = Packed.Length();
  } else {
    Cell.Offset = Packed.Offset;
    Cell.Length = Packed.Length();
  }
  return Cell;
}

void TClientDataSet::TCells::Assign(const std::vector<TCell>& Cells) {
  std::size_t Bytes = 0;
  for (const TCell& Cell : Cells)
    if (!Cell.Null && Cell.Where == TWhere::Memory) Bytes += Cell.Bytes.size();
  if (Cells.size() > UINT32_MAX || Bytes > UINT32_MAX)
    throw EDatabaseError("A record's values are too large to hold in memory");
  const std::size_t Start = CellsHead + sizeof(TPacked) * Cells.size();
  std::unique_ptr<std::uint8_t[]> Block(new std::uint8_t[Start + Bytes]);
  const std::uint32_t Counts[2] = {static_cast<std::uint32_t>(Cells.size()),
                                   static_cast<std::uint32_t>(Bytes)};
  std::memcpy(Block.get(), Counts, sizeof Counts);
  std::size_t At = 0;
  for (std::size_t I = 0; I < Cells.size(); ++I) {
    const TCell& Cell = Cells[I];
    const TPacked Packed = Pack(Cell, At);
    if (!Cell.Null && Cell.Where == TWhere::Memory) {
      if (!Cell.Bytes.empty())
        std::memcpy(Block.get() + Start + At, Cell.Bytes.data(), Cell.Bytes.size());
      At += Cell.Bytes.size();
    }
    std::memcpy(Block.get() + CellsHead + sizeof Packed * I, &Packed, sizeof Packed);
  }
  // Built whole before the old block goes: Cells may point into it.
  block_ = std::move(Block);
}

void TClientDataSet::TCells::Set(std::size_t I, const TCell& Cell) {
  const auto InMemory = [](const TCell& Value) {
    return !Value.Null && Value.Where == TWhere::Memory;
  };
  if (!InMemory(Cell) && !InMemory((*this)[I])) {
    // No bytes come or go: the value changes in place.
    const TPacked Packed = Pack(Cell, 0);
    std::memcpy(block_.get() + CellsHead + sizeof Packed * I, &Packed, sizeof Packed);
    return;
  }
  std::vector<TCell> Cells(size());
  for (std::size_t C = 0; C < Cells.size(); ++C) Cells[C] = C == I ? Cell : (*this)[C];
  Assign(Cells);
}

void TClientDataSet::TCells::Add() {
  std::vector<TCell> Cells(size() + 1);
  for (std::size_t C = 0; C + 1 < Cells.size(); ++C) Cells[C] = (*this)[C];
  Assign(Cells);
}

// --- The dataset --------------------------------------------------------------------------

namespace {

constexpr std::size_t Piece = StorePiece;

// A held file's read error is its own while the dataset is written (TUnreadValue): only that
// record is left out.
struct TWriting {
  bool& Flag;
  explicit TWriting(bool& Writing) : Flag(Writing) { Flag = true; }
  ~TWriting() { Flag = false; }
  TWriting(const TWriting&) = delete;
  TWriting& operator=(const TWriting&) = delete;
};

// A whole rewrite's new file beside Target, put in its place by Commit. The dataset's read of
// the old file ends first: Windows cannot replace a file held open.
// With Retired, the file it replaces is held open through the rename where that can be done
// (paths of bytes; Windows refuses it), and kept there.
class TReplacement : public TLogReplacement {
 public:
  TReplacement(const std::filesystem::path& Target, std::unique_ptr<TArchiveFile>& Reading,
               std::unique_ptr<TArchiveFile>* Retired = nullptr)
      : out_(Target), target_(Target), reading_(Reading), retired_(Retired) {}
  void Write(const void* Data, std::size_t Size) override { out_.Write(Data, Size); }
  void Flush() override { out_.Flush(); }
  void Commit() override {
    reading_.reset();
    std::unique_ptr<TArchiveFile> Replaced;
    if constexpr (sizeof(std::filesystem::path::value_type) == 1) {
      if (retired_) {
        try {
          Replaced = TArchiveFile::Open(target_, true);
        } catch (const Exception&) {
        }
      }
    }
    out_.Commit();
    if (retired_) *retired_ = std::move(Replaced);
  }
  TStoreFile* Reopen() override {
    reopened_ = TArchiveFile::Open(target_, false);
    return reopened_.get();
  }
  std::unique_ptr<TArchiveFile> Reopened() { return std::move(reopened_); }

 private:
  TFileReplacement out_;
  std::filesystem::path target_;
  std::unique_ptr<TArchiveFile>& reading_;
  std::unique_ptr<TArchiveFile>* retired_;
  std::unique_ptr<TArchiveFile> reopened_;
};

// The held file whose contents a record stored in steps holds, as the store engine keeps it.
class THeldContents : public TStepContents {
 public:
  explicit THeldContents(std::unique_ptr<TExclusiveFile> File) : file_(std::move(File)) {}
  std::size_t ReadAt(std::uint64_t At, void* Data, std::size_t Size) override {
    return file_->ReadAt(At, Data, Size);
  }
  std::uint64_t Size() const override { return file_->FileSize(); }
  // Only this dataset gives the engine contents, so each is one of these.
  static const TExclusiveFile* FileOf(const TStepContents* Contents) {
    return Contents ? static_cast<const THeldContents*>(Contents)->file_.get() : nullptr;
  }
  static std::unique_ptr<TExclusiveFile> Release(std::unique_ptr<TStepContents> Contents) {
    if (!Contents) return nullptr;
    return std::move(static_cast<THeldContents&>(*Contents).file_);
  }

 private:
  std::unique_ptr<TExclusiveFile> file_;
};

std::string SalvageHint(const std::filesystem::path& Path) {
  return "; it is left as it is: holdtext salvage " + QuotedPath(Path) +
         " -o <new> copies every intact record into a new archive";
}

}  // namespace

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

// Closes, keeping the rows for the next Open when they still describe the file.
void TClientDataSet::Release() noexcept {
  state_ = dsInactive;
  Fields.fields_.clear();
  pending_ = TRow{};
  file_.reset();
  std::vector<std::uint8_t>().swap(loaded_);
  loadedRow_ = nullptr;
  recNo_ = 0;
  posted_ = false;
  if (!engine_.Known()) Forget();
}

void TClientDataSet::Forget() noexcept {
  std::exception_ptr Lost;
  if (engine_.Stepping())
    Lost = std::make_exception_ptr(
        EDatabaseError("Cannot store to " + QuotedPath(FileName) +
                       ": the archive changed while a file was being stored into it in steps"));
  engine_.Forget(std::move(Lost));
  // Swapped out rather than cleared, so the memory really goes back.
  std::vector<TRow>().swap(rows_);
  std::vector<std::size_t>().swap(dirty_);
  previous_.clear();
  putBack_.clear();
  index_.Release();
}

void TClientDataSet::CreateDataSet() {
  if (Active()) Raise("Cannot create a dataset that is open");
  if (const auto Problem = ArchiveFieldsProblem(ArchiveFields(FieldDefs.defs_)))
    Raise("Cannot create the dataset: " + *Problem);
  engine_.Distrust();
  Release();
  version_ = 0;
  MakeFields();
  state_ = dsBrowse;
}

void TClientDataSet::Open() {
  if (Active()) return;
  Load(TReadMode::Strict, nullptr);
}

void TClientDataSet::OpenSurvey(std::vector<TArchiveDamage>& Damage) {
  if (Active()) return;
  engine_.Distrust();
  Load(TReadMode::Survey, &Damage);
}

// Loading: the file kept from the last Close when it is provably the same; else refused
// again unread when it was refused unchanged; else read, version 2 or version 1.
void TClientDataSet::Load(TReadMode Mode, std::vector<TArchiveDamage>* Damage) {
  if (FileName.empty()) Raise("Missing data provider or data packet");
  std::unique_ptr<TArchiveFile> File = TArchiveFile::Open(FileName, false);
  if (!File) Raise("Missing data provider or data packet: no file " + QuotedPath(FileName));
  if (!engine_.KeepsOnOpen(*File, FileName)) {
    // Refused before and not changed since (identity, size, write time): refused again without
    // a read, so that a store retried on a schedule does not read a large damaged file each
    // time.
    if (Mode == TReadMode::Strict)
      if (const std::string* Before = engine_.RefusedBefore(*File, FileName)) Raise(*Before);
    engine_.ClearRefusal();
    Forget();
    version_ = 0;
    try {
      TReadAheadSource Source(*File);
      if (ArchiveVersionOf(Source) == ArchiveVersion2)
        LoadV2(*File, Mode, Damage);
      else
        LoadV1(*File);
    } catch (const TArchiveFormatError& Error) {
      // Whatever the reader refused is named with the file, and remembered as refused.
      std::string Message = "Cannot load " + QuotedPath(FileName) + ": " + Error.what();
      if (version_ == 2) Message += SalvageHint(FileName);
      if (Mode == TReadMode::Strict) engine_.Refuse(*File, FileName, Message);
      Forget();
      Raise(Message);
    }
  }
  file_ = std::move(File);
  MakeFields();
  recNo_ = 0;
  posted_ = false;
  state_ = dsBrowse;
}

void TClientDataSet::LoadV2(TArchiveFile& File, TReadMode Mode,
                            std::vector<TArchiveDamage>* Damage) {
  version_ = 2;  // so that a refusal names the salvage command
  TArchiveV2 Read = engine_.Read(File, FileName, Mode);
  FieldDefs.defs_ = FieldDefsOf(Read.Fields);
  rows_.reserve(Read.Records.size());
  std::vector<TCell> Cells(FieldCount());
  for (TStoredRecord& Record : Read.Records) {
    TRow Row;
    Row.Frame = Record.Frame;
    Row.ContentCrc = Record.ContentCrc;
    for (std::size_t I = 0; I < FieldCount(); ++I) {
      const TStoredValue& Value = Record.Values[I];
      TCell& Cell = Cells[I];
      Cell = TCell{};
      Cell.Null = Value.Null;
      if (Value.Null) continue;
      if (Read.Fields[I].Type == ArchiveTypeString) {
        Cell.Bytes = Value.Bytes;
      } else {
        Cell.Where = TWhere::Archive;
        Cell.Offset = Value.Offset;
        Cell.Length = Value.Length;
      }
    }
    Row.Cells.Assign(Cells);
    // The record's own copy goes at once, so that the two are not held whole together.
    Record.Values.clear();
    rows_.push_back(std::move(Row));
  }
  if (Damage) *Damage = std::move(Read.Damage);
}

// Version 1 (or something else, which the version 1 codec names): read whole, as that format
// can only be read, and held in memory until the next write converts it.
void TClientDataSet::LoadV1(TArchiveFile& File) {
  TReadAheadSource Source(File);
  const std::optional<std::uint32_t> Version = ArchiveVersionOf(Source);
  const std::uint64_t Size = Source.Size();
  if (Version == ArchiveVersion && Size > std::numeric_limits<std::size_t>::max() / 2)
    Raise("Cannot load " + QuotedPath(FileName) + ": too large to load on this system");
  const std::size_t Count = Version == ArchiveVersion
                                ? static_cast<std::size_t>(Size)
                                : static_cast<std::size_t>(std::min<std::uint64_t>(Size, 64));
  std::vector<std::uint8_t> Bytes(Count);
  File.ReadAt(0, Bytes.data(), Bytes.size());
  if (Version && *Version != ArchiveVersion)
    throw TArchiveFormatError("format version " + std::to_string(*Version) +
                              " is not supported (this program reads versions 1 and 2)");
  const TArchiveContent Read = ReadArchive(Bytes.data(), Bytes.size());
  FieldDefs.defs_ = FieldDefsOf(Read.Fields);
  const std::size_t Width = Read.Fields.size();
  for (std::size_t At = 0; At < Read.Values.size(); At += Width) {
    TRow Row;
    Row.Dirty = true;  // every record goes into the version 2 file at the next write
    dirty_.push_back(rows_.size());
    std::vector<TCell> Cells(Width);
    for (std::size_t I = 0; I < Width; ++I) {
      const TArchiveValue& Value = Read.Values[At + I];
      Cells[I].Null = !Value.Data;
      if (Value.Data) Cells[I].Bytes = {reinterpret_cast<const char*>(Value.Data), Value.Size};
    }
    Row.Cells.Assign(Cells);
    rows_.push_back(std::move(Row));
  }
  version_ = 1;
}

TArchiveFile& TClientDataSet::Source() const {
  if (!file_) {
    file_ = TArchiveFile::Open(FileName, false);
    if (!file_) Raise("Missing data provider or data packet: no file " + QuotedPath(FileName));
  }
  return *file_;
}

void TClientDataSet::CellPieces(const TCell& Cell,
                                const std::function<void(const void*, std::size_t)>& Take) const {
  if (Cell.Null) return;
  if (Cell.Where == TWhere::Memory) {
    Take(Cell.Bytes.data(), Cell.Bytes.size());
    return;
  }
  // No bigger than the value needs: a small file costs no megabyte of buffer.
  const std::uint64_t Expected =
      Cell.Where == TWhere::HeldFile ? Cell.Held->FileSize() + 1 : Cell.Length;
  const std::size_t Size = static_cast<std::size_t>(std::clamp<std::uint64_t>(Expected, 1, Piece));
  std::unique_ptr<std::uint8_t[]> Buffer(new std::uint8_t[Size]);
  if (Cell.Where == TWhere::HeldFile) {
    for (std::uint64_t At = 0;;) {
      std::size_t Got = 0;
      try {
        Got = Cell.Held->ReadAt(At, Buffer.get(), Size);
      } catch (const Exception&) {
        if (!writing_) throw;
        throw TUnreadValue{std::current_exception()};
      }
      if (Got == 0) return;
      Take(Buffer.get(), Got);
      At += Got;
    }
  }
  TArchiveFile& File = Source();
  for (std::uint64_t Done = 0; Done < Cell.Length;) {
    const std::size_t Count =
        static_cast<std::size_t>(std::min<std::uint64_t>(Size, Cell.Length - Done));
    File.ReadAt(Cell.Offset + Done, Buffer.get(), Count);
    Take(Buffer.get(), Count);
    Done += Count;
  }
}

std::span<const std::uint8_t> TClientDataSet::CellBytes(const TRow* Row, std::size_t I) const {
  static const std::uint8_t Nothing = 0;
  const TCell Cell = Row ? Row->Cells[I] : TCell{};
  if (Cell.Null) return {};
  if (Cell.Where == TWhere::Memory)
    return {
        Cell.Bytes.empty() ? &Nothing : reinterpret_cast<const std::uint8_t*>(Cell.Bytes.data()),
        Cell.Bytes.size()};
  if (loadedRow_ != Row || loadedIndex_ != I) {
    loaded_.clear();
    loadedRow_ = nullptr;
    CellPieces(Cell, [this](const void* Data, std::size_t Size) {
      const auto* Bytes = static_cast<const std::uint8_t*>(Data);
      loaded_.insert(loaded_.end(), Bytes, Bytes + Size);
    });
    loadedRow_ = Row;
    loadedIndex_ = I;
  }
  return {loaded_.empty() ? &Nothing : loaded_.data(), loaded_.size()};
}

TExclusiveFile* TClientDataSet::HeldFileOf(const TRow& Row) {
  TExclusiveFile* Held = nullptr;
  for (std::size_t I = 0; I < Row.Cells.size(); ++I)
    if (const TCell Cell = Row.Cells[I]; !Cell.Null && Cell.Where == TWhere::HeldFile)
      Held = Cell.Held;
  return Held;
}

std::uint64_t TClientDataSet::StoredLength(const TCell& Cell) {
  if (Cell.Null) return 0;
  if (Cell.Where == TWhere::Memory) return Cell.Bytes.size();
  if (Cell.Where == TWhere::Archive) return Cell.Length;
  return Cell.Held->FileSize();
}

// The rows as the store engine writes them. A blob's length becomes what was read of it: what
// the file then holds, and what PlaceRow places.
class TClientDataSet::TRowSource : public TRecordSource {
 public:
  explicit TRowSource(TClientDataSet& DataSet) : dataSet_(DataSet) {}
  TFileRange Frame(std::size_t R) const override { return dataSet_.rows_[R].Frame; }
  std::optional<std::uint32_t> StandingCrc(std::size_t R) const override {
    const TRow& Row = dataSet_.rows_[R];
    if (Row.Dirty || Row.Frame.Length == 0) return std::nullopt;
    return Row.ContentCrc;
  }
  std::optional<std::uint64_t> Length(std::size_t R, std::size_t I) const override {
    const TCell Cell = dataSet_.rows_[R].Cells[I];
    if (Cell.Null) return std::nullopt;
    return StoredLength(Cell);
  }
  std::string_view String(std::size_t R, std::size_t I) const override {
    return dataSet_.rows_[R].Cells[I].Bytes;
  }
  std::uint64_t Pieces(std::size_t R, std::size_t I, const TTake& Take) override {
    TCells& Cells = dataSet_.rows_[R].Cells;
    TCell Cell = Cells[I];
    std::uint64_t Read = 0;
    dataSet_.CellPieces(Cell, [&](const void* Data, std::size_t Size) {
      Take(Data, Size);
      Read += Size;
    });
    if (Cell.Where != TWhere::Memory) {
      Cell.Length = Read;
      Cells.Set(I, Cell);
    }
    return Read;
  }
  bool BackToStanding(std::size_t R) override {
    const auto Old = dataSet_.previous_.find(R);
    if (Old == dataSet_.previous_.end()) return false;
    // Which file it could not read, for UnreadFiles: the row no longer names it.
    dataSet_.putBack_.emplace(R, HeldFileOf(dataSet_.rows_[R]));
    dataSet_.rows_[R] = Old->second;
    return true;
  }

 private:
  TClientDataSet& dataSet_;
};

void TClientDataSet::Store() {
  file_.reset();
  if (version_ != 2 || !engine_.Known()) {
    DropSteps(true);
    Rewrite(FileName, true);
    return;
  }
  std::unique_ptr<TStoreFile> File = OpenKnown();
  const std::vector<TArchiveField> Archive = ArchiveFields(FieldDefs.defs_);
  const TRowSource Rows(*this);
  if (engine_.RewriteDue(*File, Archive, Rows, dirty_,
                         [this](std::uint64_t Bytes) { return HasRoom(Bytes); })) {
    if (!engine_.CompactsInSteps()) {
      File.reset();
      Rewrite(FileName, true);
      return;
    }
    engine_.BeginCompaction(std::make_unique<TReplacement>(FileName, file_, &retired_), Archive);
  }
  Append(*File);
}

std::unique_ptr<TStoreFile> TClientDataSet::OpenKnown() {
  std::unique_ptr<TStoreFile> File = WrappedStoreFile(TArchiveFile::Open(FileName, true));
  if (!File) Raise("Missing data provider or data packet: no file " + QuotedPath(FileName));
  // Changed by someone else since it was loaded: nothing of what is known can be trusted.
  if (!engine_.KeepsForWrite(*File, FileName))
    Raise("Cannot write " + QuotedPath(FileName) + ": it changed since it was loaded");
  return File;
}

bool TClientDataSet::HasRoom(std::uint64_t Bytes) const {
  const std::filesystem::path Folder = FileName.has_parent_path() ? FileName.parent_path() : ".";
  const std::optional<TDiskSpace> Space = RoomQuery ? RoomQuery() : DiskSpaceOf(Folder);
  return !Space || Space->Free >= Bytes + DiskReserveOf(*Space);
}

void TClientDataSet::PlaceRow(TRow& Row, const TFileRange& Frame, std::uint32_t ContentCrc) {
  Row.Frame = Frame;
  Row.ContentCrc = ContentCrc;
  Row.Dirty = false;
  // The blobs stand last in the frame, in field order; from now on they are read from there.
  std::uint64_t BlobAt = Row.Frame.Offset + Row.Frame.Length;
  std::vector<TCell> Cells(FieldCount());
  for (std::size_t I = 0; I < FieldCount(); ++I) Cells[I] = Row.Cells[I];
  for (std::size_t I = FieldCount(); I-- > 0;) {
    TCell& Cell = Cells[I];
    if (Def(static_cast<int>(I)).DataType != ftBlob || Cell.Null) continue;
    // What the file holds: a held file's bytes as they were read.
    const std::uint64_t Length = Cell.Where == TWhere::Memory ? Cell.Bytes.size() : Cell.Length;
    BlobAt -= Length;
    Cell = TCell{false, TWhere::Archive, {}, BlobAt, Length, nullptr};
  }
  Row.Cells.Assign(Cells);
}

void TClientDataSet::PlaceWritten(const TLogAppend& Done) {
  for (std::size_t P = 0; P < Done.Placed.size(); ++P)
    PlaceRow(rows_[Done.Placed[P].first], Done.Placed[P].second, Done.Crcs[P]);
  loadedRow_ = nullptr;
  dirty_.clear();
  LeaveOut(Done.Unread);
}

// An append: the engine writes the posted rows and one commit, made durable by one flush; the
// rows then stand where they were written; then the engine erases the records they replaced.
void TClientDataSet::Append(TStoreFile& File) {
  TRowSource Rows(*this);
  TWriting Writing(writing_);
  engine_.Append(
      File, ArchiveFields(FieldDefs.defs_), Rows, dirty_,
      [this](const TLogAppend& Done) {
        writing_ = false;
        PlaceWritten(Done);
      },
      CutTail,
      [this](const TLogRefusal& Refusal) {
        return std::make_exception_ptr(
            EFCreateError("Cannot write file " + QuotedPath(FileName) + ": " + Refusal.what()));
      });
}

// A whole rewrite: every row into a new file beside Target with one commit, put in Target's
// place atomically; then, when Target is the dataset's file, the rows stand where it has them.
void TClientDataSet::Rewrite(const std::filesystem::path& Target, bool Closing) {
  putBack_.clear();
  TReplacement Out(Target, file_);
  TWriting Writing(writing_);
  TRowSource Rows(*this);
  try {
    engine_.Rewrite(
        Out, ArchiveFields(FieldDefs.defs_), Rows, rows_.size(),
        Target == FileName ? &FileName : nullptr,
        [this](const TLogAppend& Done) {
          writing_ = false;
          PlaceWritten(Done);
          version_ = 2;
        },
        CutTail);
  } catch (const TContentChanged& Changed) {
    throw EFCreateError("Cannot write file " + QuotedPath(Target) + ": " + Changed.what());
  }
  if (!Closing)
    if (std::unique_ptr<TArchiveFile> Reopened = Out.Reopened()) file_ = std::move(Reopened);
}

void TClientDataSet::LeaveOut(
    const std::vector<std::pair<std::size_t, std::exception_ptr>>& Unread) {
  std::vector<std::size_t> Dropped;
  for (const auto& [R, Error] : Unread) {
    const auto PutBack = putBack_.find(R);
    if (PutBack != putBack_.end()) {
      // Written as it stood (a whole rewrite): it stands where that write put it.
      UnreadFiles.push_back({PutBack->second, Error});
      continue;
    }
    UnreadFiles.push_back({HeldFileOf(rows_[R]), Error});
    const auto Old = previous_.find(R);
    if (Old != previous_.end())
      rows_[R] = Old->second;
    else
      Dropped.push_back(R);
  }
  previous_.clear();
  putBack_.clear();
  if (Unread.empty()) return;
  // Rows move: a compaction in steps knows its copies by row.
  if (!Dropped.empty()) engine_.EndCompaction();
  // Records that never were in the file go; the index is built again when next asked for.
  std::sort(Dropped.rbegin(), Dropped.rend());
  for (const std::size_t R : Dropped) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(R));
  index_.Clear();
  recNo_ = 0;
}

void TClientDataSet::Close() {
  if (!Active()) return;
  std::exception_ptr Failure;
  UnreadFiles.clear();
  CutTail.reset();
  if (posted_ && !FileName.empty()) {
    state_ = dsBrowse;  // the unposted record, if any, is not written
    pending_ = TRow{};
    try {
      Store();
    } catch (...) {
      engine_.Distrust();
      Failure = std::current_exception();
    }
  }
  // Rows that were posted but never written describe nothing in the file.
  if (!dirty_.empty()) engine_.Distrust();
  Release();
  if (Failure) std::rethrow_exception(Failure);
}

void TClientDataSet::SaveToFile(const std::filesystem::path& Name, TDataPacketFormat) {
  CheckBrowse();
  const std::filesystem::path& Target = Name.empty() ? FileName : Name;
  if (Target.empty()) Raise("Cannot save the dataset: no file name");
  CutTail.reset();
  Rewrite(Target, false);
  if (Target == FileName) posted_ = false;
}

void TClientDataSet::AddField(const TFieldDef& Def) {
  CheckBrowse();
  if (version_ != 1) Raise("Cannot add field '" + Def.Name + "' to a dataset in use");
  std::vector<TFieldDef> Defs = FieldDefs.defs_;
  Defs.push_back(Def);
  if (const auto Problem = ArchiveFieldsProblem(ArchiveFields(Defs)))
    Raise("Cannot add field '" + Def.Name + "': " + *Problem);
  if (Def.Required && !rows_.empty()) Raise("Cannot add a required field to records without it");
  FieldDefs.defs_ = std::move(Defs);
  for (TRow& Row : rows_) Row.Cells.Add();
  MakeFields();
}

int TClientDataSet::RecordCount() const { return static_cast<int>(rows_.size()); }

void TClientDataSet::First() {
  CheckBrowse();
  recNo_ = 0;
}

void TClientDataSet::Next() {
  CheckBrowse();
  if (recNo_ < rows_.size()) ++recNo_;
}

bool TClientDataSet::Eof() const { return recNo_ >= rows_.size(); }

void TClientDataSet::IndexOn(std::size_t Column) {
  index_.On(Column, rows_.size(), [this, Column](std::size_t R) -> std::optional<std::string_view> {
    const TCell Cell = rows_[R].Cells[Column];
    if (Cell.Null) return std::nullopt;
    return Cell.Bytes;
  });
}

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
  if (Def->DataType == ftBlob) {
    // Blob values stay in the file; such a look-up reads them one by one.
    for (std::size_t R = 0; R < rows_.size(); ++R) {
      const auto Bytes = CellBytes(&rows_[R], Column);
      if (!rows_[R].Cells[Column].Null && Bytes.size() == Key.size() &&
          std::equal(Bytes.begin(), Bytes.end(),
                     reinterpret_cast<const std::uint8_t*>(Key.data()))) {
        recNo_ = R;
        return true;
      }
    }
    return false;
  }
  IndexOn(Column);
  const std::optional<std::size_t> Found = index_.Find(Key);
  if (!Found) return false;
  recNo_ = *Found;
  return true;
}

void TClientDataSet::Edit() {
  CheckBrowse();
  if (Eof()) Raise("Cannot perform this operation on an empty dataset or past its last record");
  pending_ = rows_[recNo_];
  state_ = dsEdit;
}

void TClientDataSet::Insert() {
  CheckBrowse();
  pending_ = TRow{};
  pending_.Cells = TCells(FieldCount());
  state_ = dsInsert;
}

void TClientDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  pending_ = TRow{};
  loadedRow_ = nullptr;
  state_ = dsBrowse;
}

void TClientDataSet::SetPending(int Index, const TCell& Cell) {
  pending_.Cells.Set(static_cast<std::size_t>(Index), Cell);
  loadedRow_ = nullptr;
}

void TClientDataSet::Place(std::size_t At, TRow Row, bool Replace) {
  if (Replace) {
    index_.Leaving(At);
    rows_[At] = std::move(Row);
  } else {
    rows_.push_back(std::move(Row));
  }
  index_.Holding(At);
  recNo_ = At;
  loadedRow_ = nullptr;
}

void TClientDataSet::Post() {
  CheckEditing();
  for (std::size_t I = 0; I < FieldCount(); ++I)
    if (FieldDefs.defs_[I].Required && pending_.Cells[I].Null)
      Raise("Field '" + FieldDefs.defs_[I].Name + "' must have a value");
  const std::size_t Row = state_ == dsEdit ? recNo_ : rows_.size();
  if (!pending_.Dirty) dirty_.push_back(Row);
  // What the file holds for it, should the new contents turn out unreadable.
  if (state_ == dsEdit && !rows_[Row].Dirty) previous_.emplace(Row, rows_[Row]);
  pending_.Dirty = true;
  Place(Row, std::move(pending_), state_ == dsEdit);
  pending_ = TRow{};
  posted_ = true;
  state_ = dsBrowse;
}

const TClientDataSet::TRow* TClientDataSet::CurrentRow() const {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) return &pending_;
  if (Eof()) return nullptr;
  return &rows_[recNo_];
}

TClientDataSet::TCell TClientDataSet::Current(int Index) const {
  const TRow* Row = CurrentRow();
  return Row ? Row->Cells[static_cast<std::size_t>(Index)] : TCell{};
}

// --- A record stored in steps -------------------------------------------------------------

std::unique_ptr<TStoreFile> TClientDataSet::OpenForSteps() {
  try {
    return OpenKnown();
  } catch (...) {
    // Someone else's file now, or none: nothing of it is cut, and it is read again.
    engine_.LoseSteps();
    throw;
  }
}

bool TClientDataSet::BeginSteps(const std::vector<std::optional<std::string>>& Strings, int Blob,
                                std::unique_ptr<TExclusiveFile>& File) {
  CheckBrowse();
  if (Blob < 0 || static_cast<std::size_t>(Blob) >= FieldCount() || Def(Blob).DataType != ftBlob ||
      Strings.size() != FieldCount() || !File)
    Raise("A record stored in steps needs a value for each field and one blob field");
  if (posted_ || engine_.Stepping() || version_ != 2 || !engine_.Known()) return false;
  const std::uint64_t Size = File->FileSize();
  file_.reset();
  const std::unique_ptr<TStoreFile> Out = OpenForSteps();
  std::unique_ptr<TStepContents> Contents = std::make_unique<THeldContents>(std::move(File));
  const bool Begun = engine_.BeginSteps(*Out, ArchiveFields(FieldDefs.defs_), Strings,
                                        static_cast<std::size_t>(Blob), Size, Contents, CutTail);
  if (!Begun) File = THeldContents::Release(std::move(Contents));
  return Begun;
}

const TExclusiveFile* TClientDataSet::SteppedFile() const {
  return THeldContents::FileOf(engine_.Contents());
}

std::unique_ptr<TExclusiveFile> TClientDataSet::TakeSteppedFile() {
  return THeldContents::Release(engine_.TakeContents());
}

std::optional<TClientDataSet::TStepsEnded> TClientDataSet::TakeStepsEnded() {
  std::optional<fp::TStepsEnded> Ended = engine_.TakeStepsEnded();
  if (!Ended) return std::nullopt;
  return TStepsEnded{THeldContents::Release(std::move(Ended->Contents)), Ended->Why};
}

bool TClientDataSet::WriteStep(std::uint64_t Budget) {
  if (!engine_.Stepping()) Raise("No record is being stored in steps");
  if (Active()) Raise("A step of a record stored in steps needs a closed dataset");
  const std::unique_ptr<TStoreFile> File = OpenForSteps();
  return engine_.WriteStep(*File, Budget);
}

bool TClientDataSet::GapTakes(const std::vector<TRecordSize>& Records) const {
  const std::vector<TArchiveField> Archive = ArchiveFields(FieldDefs.defs_);
  std::vector<std::uint64_t> Lengths;
  for (const TRecordSize& Record : Records) {
    std::vector<std::string> Strings;
    for (std::size_t I = 0; I < FieldCount() && I < Record.Strings.size(); ++I)
      if (Record.Strings[I] && Def(static_cast<int>(I)).DataType == ftString)
        Strings.push_back(*Record.Strings[I]);
    Lengths.push_back(RecordHeadLength(Archive, Strings) + Record.BlobBytes);
  }
  return engine_.GapTakes(Lengths);
}

void TClientDataSet::CompleteSteps(bool Replace) {
  CheckBrowse();
  if (!engine_.StepsDone()) Raise("No record stored in steps has its contents written whole");
  if (posted_) Raise("A record stored in steps is committed before anything is posted");
  if (Replace && Eof()) Raise("Cannot replace a record past the last one");
  file_.reset();
  const std::unique_ptr<TStoreFile> File = OpenForSteps();
  const std::size_t R = Replace ? recNo_ : rows_.size();
  engine_.CompleteSteps(*File, ArchiveFields(FieldDefs.defs_), R,
                        Replace ? rows_[R].Frame : TFileRange{},
                        [&](const TLogAppend& Done) { Place(R, SteppedRow(Done), Replace); });
}

// The row as the file now holds it: the strings in memory, the blob at the frame's end.
TClientDataSet::TRow TClientDataSet::SteppedRow(const TLogAppend& Done) const {
  TRow Row;
  Row.Frame = Done.Placed.front().second;
  Row.ContentCrc = Done.Crcs.front();
  const std::vector<std::optional<std::string>>& Strings = engine_.StepStrings();
  std::vector<TCell> Cells(FieldCount());
  for (std::size_t I = 0; I < FieldCount(); ++I) {
    if (I == engine_.StepBlob()) {
      const std::uint64_t Length = engine_.StepWritten();
      Cells[I] = TCell{false,  TWhere::Archive, {}, Row.Frame.Offset + Row.Frame.Length - Length,
                       Length, nullptr};
    } else if (Strings[I] && Def(static_cast<int>(I)).DataType == ftString) {
      Cells[I].Null = false;
      Cells[I].Bytes = *Strings[I];
    }
  }
  Row.Cells.Assign(Cells);
  return Row;
}

void TClientDataSet::AbandonSteps() noexcept { DropSteps(false); }

void TClientDataSet::DropSteps(bool ByItself) noexcept {
  if (!engine_.Stepping()) return;
  try {
    const std::unique_ptr<TStoreFile> File = WrappedStoreFile(TArchiveFile::Open(FileName, true));
    engine_.AbandonSteps(File && engine_.KeepsForWrite(*File, FileName) ? File.get() : nullptr,
                         ByItself);
  } catch (...) {
    if (ByItself)
      engine_.AbandonSteps(nullptr, true);
    else
      engine_.LoseSteps();
  }
}

// --- A compaction in steps ----------------------------------------------------------------

void TClientDataSet::StepCompaction() noexcept {
  if (retired_) {
    try {
      const std::uint64_t Size = retired_->Size(), Slice = 2 * CompactionSizes().Step;
      retired_->Cut(Size > Slice ? Size - Slice : 0);
      if (Size <= Slice) retired_.reset();
    } catch (...) {
      // Closed, it goes whole; nothing of the archive is in it.
      retired_.reset();
    }
  }
  if (!engine_.Compacting() || Active()) return;
  try {
    std::unique_ptr<TArchiveFile> Log = TArchiveFile::Open(FileName, false);
    if (!Log || !engine_.KeepsForWrite(*Log, FileName)) {
      // Someone else's file now: the next store reads it again.
      engine_.EndCompaction();
      return;
    }
    // The bytes of a store in steps past the last commit would not survive the rename, nor
    // would rows posted and not written.
    const bool MayFinish = !engine_.Stepping() && dirty_.empty() && !engine_.TornTail();
    const TRowSource Rows(*this);
    const TSteppedCompaction::TStep Step =
        engine_.StepCompaction(*Log, Rows, rows_.size(), MayFinish);
    Log.reset();
    if (Step != TSteppedCompaction::TStep::Done) return;
    // Windows cannot replace a file held open.
    file_.reset();
    engine_.CompleteCompaction(Rows, rows_.size(),
                               [this](const TLogAppend& Done) { PlaceWritten(Done); });
  } catch (const Exception& Error) {
    engine_.EndCompaction();
    compactionLost_ = std::make_exception_ptr(EDatabaseError(
        "The compaction of " + QuotedPath(FileName) + " stopped: " + Error.Message() +
        ". Nothing stored is lost; a later store tries again"));
  } catch (...) {
    engine_.EndCompaction();
    compactionLost_ = std::current_exception();
  }
}

}  // namespace fp
