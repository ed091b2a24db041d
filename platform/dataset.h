#pragma once
// The client dataset: a table of records kept in memory and stored whole in one file of our
// own binary format (docs/archive-format.md, read and written by format/archivefile.h). Open loads
// the whole file, Close writes it back whole when a record was posted since. One thread at a time
// (the program: the main thread).
//
// Values are bytes. Records loaded from a file refer into the one buffer the file was read
// into; only values set since Open are held separately. So the dataset takes about the
// file's size in memory, plus what was changed.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archivefile.h"
#include "storage.h"

class TClientDataSet;
class TExclusiveFile;

enum TFieldType {
  ftUnknown,
  ftString,  // bytes, at most the field's size; never cut
  ftBlob,    // bytes, any length
};

// The only form this dataset writes and reads.
enum TDataPacketFormat { dfBinary };

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  bool Required = false;
};

// The definitions of a new dataset, kept in the order added; Open replaces them with the
// file's.
class TFieldDefs {
 public:
  void Add(const std::string& Name, TFieldType DataType, int Size = 0, bool Required = false);
  void Clear() { defs_.clear(); }
  int Count() const { return static_cast<int>(defs_.size()); }
  const TFieldDef& operator[](int Index) const;

 private:
  friend class TClientDataSet;
  std::vector<TFieldDef> defs_;
};

class TBlobField;

// One column, seen through the current record (or the record being edited or inserted).
// Fields exist while the dataset is open.
class TField {
 public:
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  const std::string& FieldName() const;
  TFieldType DataType() const;
  int Size() const;
  bool Required() const;
  int Index() const { return index_; }

  bool IsNull() const;
  // The value's bytes; empty for null and when there is no current record.
  std::string AsString() const;
  std::span<const std::uint8_t> AsBytes() const;
  // Needs edit or insert mode. A string field refuses a value longer than its size with
  // EDatabaseError instead of cutting it: a cut key would let two paths share a record.
  void SetAsString(std::string_view Value);

  // The checked cast "as TBlobField": raises EDatabaseError for a field of another type.
  TBlobField& AsBlobField();

 protected:
  TField(TClientDataSet& DataSet, int Index) : dataSet_(DataSet), index_(Index) {}
  void SetBytes(std::vector<std::uint8_t> Bytes);
  TClientDataSet& dataSet_;

 private:
  friend class TClientDataSet;
  int index_;
};

class TStringField : public TField {
 private:
  friend class TClientDataSet;
  using TField::TField;
};

class TBlobField : public TField {
 public:
  // Replaces the value with the whole content of a file the caller holds exclusively, which
  // stays held afterwards: the caller can then delete it without anyone opening it in between.
  void LoadFromFile(TExclusiveFile& File);

 private:
  friend class TClientDataSet;
  using TField::TField;
};

// The fields by position, first at 0.
class TFields {
 public:
  int Count() const { return static_cast<int>(fields_.size()); }
  // Raises EDatabaseError for a position that is not there (any position while closed).
  TField& operator[](int Index) const;

 private:
  friend class TClientDataSet;
  std::vector<std::unique_ptr<TField>> fields_;
};

class TClientDataSet {
 public:
  TClientDataSet();
  // Releases the data without writing anything, even when open: a destructor cannot report a
  // failed write, and posted records whose write never happened lose nothing that was not
  // still elsewhere (the program deletes a source only after Close succeeded). Never throws.
  ~TClientDataSet();
  TClientDataSet(const TClientDataSet&) = delete;
  TClientDataSet& operator=(const TClientDataSet&) = delete;

  // The file that Open reads, Close writes back and SaveToFile with no name writes.
  std::filesystem::path FileName;
  TFieldDefs FieldDefs;
  TFields Fields;
  // This dataset keeps no change log: posted changes always become part of the data, as with
  // LogChanges false. Kept so that callers can switch it off as they would elsewhere.
  bool LogChanges = true;
  // The one field FindKey looks in.
  std::string IndexFieldNames;

  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive; }

  // Makes an open, empty dataset from FieldDefs (at least one field, names unique and 1 to 255
  // bytes, string sizes at least 1). Nothing is written until SaveToFile or a posting Close.
  void CreateDataSet();
  // Loads the whole of FileName: definitions and records. A missing file (or no FileName)
  // raises EDatabaseError "Missing data provider or data packet"; a damaged, truncated or
  // foreign file raises EDatabaseError naming the file and what is wrong. The dataset stays
  // closed on error and the file is never touched. Does nothing when already open.
  void Open();
  // Drops an edit or insert that was not posted; when a record was posted since Open (or
  // CreateDataSet) and FileName is set, writes the whole dataset to FileName. The dataset is
  // closed afterwards in every case; a failed write is raised (EFCreateError) after that, and
  // the file then holds what it held before (or, when only the final flush of its folder
  // failed, the new content, whose durability is then not assured).
  void Close();
  // Writes the whole dataset to FileName (an empty name means the FileName property),
  // replacing the file atomically. Needs an open dataset in browse mode. On failure the
  // dataset stays as it was, still open.
  void SaveToFile(const std::filesystem::path& FileName = {}, TDataPacketFormat Format = dfBinary);

  // Records in stored order: loaded ones in file order, inserted ones after them.
  int RecordCount() const;
  void First();
  void Next();
  bool Eof() const;

  // Exact match of the single value against the field named by IndexFieldNames. Found: true,
  // positioned on the record. Not found: false, position unchanged. Needs browse mode.
  bool FindKey(std::initializer_list<std::string_view> KeyValues);

  // Edit puts the current record into edit mode (there must be one); Insert starts a new,
  // empty record. Post stores it: a required field must have a value.
  void Edit();
  void Insert();
  void Post();

 private:
  friend class TField;
  friend class TBlobField;

  // Loaded values point into content_; values set since Open point into owned_ or into the
  // pending record.
  using TValue = TArchiveValue;

  void CheckActive() const;
  void CheckBrowse() const;
  void CheckEditing() const;
  void MakeFields();
  void Release() noexcept;
  // Writes the whole dataset; when Closing, releases it once every byte is written and before
  // the new file is put in place.
  void WriteTo(const std::filesystem::path& Target, bool Closing);
  // Moves the loaded bytes out of a file that they keep from being replaced.
  void Unpin();
  const TFieldDef& Def(int Index) const { return FieldDefs.defs_[static_cast<std::size_t>(Index)]; }
  TValue Current(int Index) const;
  void SetPending(int Index, std::vector<std::uint8_t> Bytes);
  std::size_t FieldCount() const { return FieldDefs.defs_.size(); }

  TDataSetState state_ = dsInactive;
  TFileContent content_;
  std::vector<TValue> values_;  // RecordCount() * FieldCount(), record by record
  std::vector<std::vector<std::uint8_t>> owned_;
  std::vector<TValue> pending_;  // the record in edit or insert mode
  std::vector<std::vector<std::uint8_t>> pendingOwned_;
  std::size_t recNo_ = 0;
  bool posted_ = false;
};
