#include "dataset.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "exceptions.h"
#include "files.h"
#include "pathbytes.h"

namespace {

// A present value of no bytes still needs an address, as a null pointer means null.
const std::uint8_t EmptyValue = 0;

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
  if (const auto Problem = ArchiveFieldsProblem(ArchiveFields(FieldDefs.defs_)))
    Raise("Cannot create the dataset: " + *Problem);
  Release();
  MakeFields();
  state_ = dsBrowse;
}

void TClientDataSet::Open() {
  if (Active()) return;
  if (FileName.empty()) Raise("Missing data provider or data packet");
  std::optional<TFileContent> Content = ReadWholeFile(FileName);
  if (!Content) Raise("Missing data provider or data packet: no file " + QuotedPath(FileName));
  TArchiveContent Read;
  try {
    Read = ReadArchive(Content->Data.get(), Content->Size);
  } catch (const TArchiveFormatError& Error) {
    Raise("Cannot load " + QuotedPath(FileName) + ": " + Error.what());
  }
  FieldDefs.defs_ = FieldDefsOf(Read.Fields);
  values_ = std::move(Read.Values);
  content_ = std::move(*Content);
  MakeFields();
  recNo_ = 0;
  posted_ = false;
  state_ = dsBrowse;
}

void TClientDataSet::WriteTo(const std::filesystem::path& Target, bool Closing) {
  TFileReplacement File(Target);
  WriteArchive(ArchiveFields(FieldDefs.defs_), values_,
               [&File](const void* Data, std::size_t Size) { File.Write(Data, Size); });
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
