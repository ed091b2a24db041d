#pragma once
// The client dataset: a table of records stored in one file of our own binary format
// (docs/archive-format.md; version 2 read and written by the store engine, store/logengine.h,
// which this dataset uses and does not hold; version 1 read by format/archivefile.h). Open loads
// the records' heads (or keeps them from the last Close, while the file is provably the one this
// dataset last wrote); Close appends what was posted and commits it durably, erases the records
// it replaced, and rewrites the file whole instead when dead space would exceed the live records
// (or the file is version 1); a large file is compacted in steps instead (StepCompaction). One
// thread at a time (the program: the main thread).
//
// Values are bytes. String values are held in memory; blob values stay in the file and are read
// when asked for, and a blob loaded from a held file is streamed from it at Close, in pieces: a
// store never holds a file's contents whole.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/archivev2.h"
#include "platform/diskspace.h"
#include "store/keyindex.h"
#include "store/logengine.h"

namespace fp {

class TArchiveFile;
class TStoreFile;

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
  // A blob in the file is read whole when asked for; DataSize does not read it.
  std::span<const std::uint8_t> AsBytes() const;
  std::uint64_t DataSize() const;
  // The value in pieces of at most 1 MiB, without holding it whole; raises EDatabaseError
  // when a blob no longer matches its CRC.
  void ReadPieces(const std::function<void(const void* Data, std::size_t Size)>& Take) const;
  // Needs edit or insert mode. A string field refuses a value longer than its size with
  // EDatabaseError instead of cutting it: a cut key would let two paths share a record.
  void SetAsString(std::string_view Value);

  // The checked cast "as TBlobField": raises EDatabaseError for a field of another type.
  TBlobField& AsBlobField();

 protected:
  TField(TClientDataSet& DataSet, int Index) : dataSet_(DataSet), index_(Index) {}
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
  // The bytes are read from File when the dataset is written (Close, SaveToFile), so File must
  // stay open until then.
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
  // Filled by Close (and SaveToFile): the held files (LoadFromFile) that could not be read
  // while the dataset was written, each with its error. Their records were left out of the write
  // and are as they were before; every other record was written.
  std::vector<std::pair<const TExclusiveFile*, std::exception_ptr>> UnreadFiles;
  // Filled by Close (and SaveToFile) when the write cut off a torn last store, which a crash
  // kept from the disk in part and no commit made part of the data (whether it succeeded or
  // raised afterwards: the cut is made first). The caller says so, as nothing else would.
  using TCutTail = TTornStore;
  std::optional<TCutTail> CutTail;
  // The room on the file system of FileName, which a compaction (a whole rewrite) needs for its
  // copy of the live records until it replaces the file: without that much free past the
  // reserve (DiskReserveOf), the store appends instead, and the compaction waits for room, as a
  // rewrite that cannot finish would fail every store after it. Empty: that file system's own
  // (DiskSpaceOf); tests set it.
  std::function<std::optional<TDiskSpace>()> RoomQuery;

  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive; }

  // Makes an open, empty dataset from FieldDefs (at least one field, names unique and 1 to 255
  // bytes, string sizes at least 1). Nothing is written until SaveToFile or a posting Close.
  void CreateDataSet();
  // Loads FileName: definitions and records (every CRC checked), or keeps what the last Close
  // left when the file is the same one (identity, size and last commit unchanged). A missing
  // file (or no FileName) raises EDatabaseError "Missing data provider or data packet"; a
  // damaged, truncated or foreign file raises EDatabaseError naming the file, what is wrong
  // and, for a damaged archive, the command that salvages it. The dataset stays closed on error
  // and the file is never touched. A file refused before is refused again with the same error,
  // unread, until it changes (identity, size or write time). Does nothing when already open.
  void Open();
  // As Open, but a damaged version 2 file is read as far as it can be: every record whose own
  // CRCs hold is loaded (of two live records under one key, the later), and Damage tells what
  // could not be, the record left out for a later one of its key included. For the reader's verify
  // and salvage; never for a store.
  void OpenSurvey(std::vector<TArchiveDamage>& Damage);
  // Drops an edit or insert that was not posted; when a record was posted since Open (or
  // CreateDataSet) and FileName is set, writes the posted records to FileName. The dataset is
  // closed afterwards in every case, and a failure is raised after that:
  // - EFCreateError: a write, cut, flush or rename failed (or the file is read-only, or a folder
  //   stands in its place);
  // - EFOpenError: the file cannot be opened, or is a link or not a regular file;
  // - EOSError: reading it, or a value's bytes from it, failed;
  // - EDatabaseError: the file is gone, or was changed by someone else since it was loaded
  //   (then nothing was written).
  // The file then holds what it held before (a cut short append is cut off again), or, when
  // the failure came after the commit (erasing the replaced records, or the folder's flush
  // after a rewrite), the new records, whose erase or durability is then not assured. A held
  // file that could not be read raises nothing: it is in UnreadFiles.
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

  // Exact match of the single value against the field named by IndexFieldNames, through a hash
  // index. Found: true, positioned on the record. Not found: false, position unchanged. Needs
  // browse mode.
  bool FindKey(std::initializer_list<std::string_view> KeyValues);

  // Edit puts the current record into edit mode (there must be one); Insert starts a new,
  // empty record. Post stores it: a required field must have a value. Cancel drops it.
  void Edit();
  void Insert();
  void Post();
  void Cancel();

  // Adds a field after the others, null in every record, to an open dataset in browse mode that
  // was loaded from a version 1 file: its next write rewrites the file whole anyway. Raises
  // EDatabaseError otherwise, or for a name that is taken.
  void AddField(const TFieldDef& Def);

  // Open found the last store torn (see CutTail), and the next write cuts it: what it holds.
  // Null when the file ends with its last commit. Valid until the dataset is next written.
  const TCutTail* TornTail() const { return engine_.TornTail(); }

  // The file's format version as loaded: 1 or 2 (0 for a dataset made by CreateDataSet).
  std::uint32_t FileVersion() const { return version_; }

  // --- One record stored in steps, while other stores go on (store/logengine.h) ----------
  // Its contents are written a step at a time, each step in a store of its own, and ordinary
  // stores meanwhile (Close) append into the gap before it; it is committed at the end like
  // any record, under the key rules of that moment.
  //
  // Begins storing in steps a record of the string values Strings (by field; nullopt: null or
  // a blob) whose blob field Blob holds the contents of File, which the store takes and keeps
  // held until it ends. Needs an open dataset in browse mode with nothing posted. Cuts a torn
  // tail first (CutTail), and writes nothing else. Answers false, doing nothing and leaving
  // File, when the file can only be rewritten whole now (version 1, not the file last read, or
  // compaction due) or a store in steps is under way already.
  bool BeginSteps(const std::vector<std::optional<std::string>>& Strings, int Blob,
                  std::unique_ptr<TExclusiveFile>& File);
  // Whether a store in steps is under way, and the held file it stores (null when none is, or
  // once given back by TakeSteppedFile).
  bool Stepping() const { return engine_.Stepping(); }
  const TExclusiveFile* SteppedFile() const;
  // Writes its next step, of about Budget bytes of contents, and flushes; answers true once
  // the contents are in the file whole. Needs a closed dataset. On failure (the archive, or the
  // held file that cannot be read) the store in steps is over, its bytes cut off, and the
  // failure raised.
  bool WriteStep(std::uint64_t Budget);
  // A record a store would add: its string values by field (nullopt: null or a blob) and the
  // bytes of its blob.
  struct TRecordSize {
    std::vector<std::optional<std::string>> Strings;
    std::uint64_t BlobBytes = 0;
  };
  // Whether a store (Close) of such records, each as if it replaced one, surely fits the gap
  // before the record stored in steps, by the rule the append itself keeps to; while none is
  // under way there is no gap, and only a store of nothing fits.
  bool GapTakes(const std::vector<TRecordSize>& Records) const;
  // Gives the held file back once WriteStep answered true, for CompleteSteps; null before.
  std::unique_ptr<TExclusiveFile> TakeSteppedFile();
  // Commits it once WriteStep answered true: in place of the current record when Replace, else
  // as a new one. Needs an open dataset in browse mode with nothing posted. Its record is then a
  // row like any other. On failure the store in steps is over, its bytes cut off.
  void CompleteSteps(bool Replace);
  // Ends it uncommitted: its bytes are cut off, durably, and its file let go. Nothing when none
  // is under way. Never raises: a cut that fails leaves the file for the next read, which takes
  // it for a torn store.
  void AbandonSteps() noexcept;
  // What it still has to write into the file: the contents not yet there (the held file's size
  // now, less what was written; its size when first read, should that fail). 0 while none is
  // under way.
  std::uint64_t StepsLeft() const noexcept { return engine_.StepsLeft(); }
  // The store in steps that ended by itself (a failed store into its gap cuts it off, a file
  // changed by someone else cannot hold it, a store that must rewrite the file whole ends it),
  // once: its held file given back, and why (null: no reason known). Nullopt while it goes on,
  // or when it ended as asked.
  struct TStepsEnded {
    std::unique_ptr<TExclusiveFile> File;
    std::exception_ptr Why;
  };
  bool StepsEnded() const { return engine_.StepsEnded(); }
  std::optional<TStepsEnded> TakeStepsEnded();

  // --- A compaction in steps (store/steppedcompaction.h) ----------------------------------
  // A store that would compact a file of more than CompactionSizes().Threshold live bytes
  // begins a compaction in steps instead of rewriting the file whole: it creates the temporary
  // file and appends as usual. Each StepCompaction (with the dataset closed, after a store)
  // then copies a slice; the last one, once no store in steps is under way, puts the copy in
  // the file's place as a whole rewrite does. Any change it cannot follow (a whole rewrite,
  // the file read again, a failed append) ends it, its temporary file removed.
  bool Compacting() const { return engine_.Compacting(); }
  // Never raises: a failure ends the compaction, and is kept for TakeCompactionLost.
  void StepCompaction() noexcept;
  std::exception_ptr TakeCompactionLost() { return std::exchange(compactionLost_, nullptr); }

 private:
  friend class TField;
  friend class TBlobField;

  // Where a value's bytes are: in memory, in the archive file, or in a held file not yet read.
  enum class TWhere : std::uint8_t { Memory, Archive, HeldFile };
  // A value as read from its row: a copy, whose Bytes (Memory) point into the row that holds
  // it and stay valid until that row changes.
  struct TCell {
    bool Null = true;
    TWhere Where = TWhere::Memory;
    std::string_view Bytes;                // Memory
    std::uint64_t Offset = 0, Length = 0;  // Archive; HeldFile: Length, what was read of it
    TExclusiveFile* Held = nullptr;        // HeldFile
  };
  // A row's values in one allocation: 16 bytes a value, then the bytes of those held in memory
  // (a key, a name); no allocation for a row of no values. The memory of a large archive is
  // mostly its rows, so they take no more than this.
  class TCells {
   public:
    TCells() = default;
    explicit TCells(std::size_t Count);  // every value null
    TCells(const TCells& Other) { *this = Other; }
    TCells& operator=(const TCells& Other);
    TCells(TCells&&) noexcept = default;
    TCells& operator=(TCells&&) noexcept = default;

    std::size_t size() const;
    TCell operator[](std::size_t I) const;
    // Value I becomes Cell, a Memory value's bytes copied in.
    void Set(std::size_t I, const TCell& Cell);
    // Every value at once, the Memory values' bytes copied in (they may point into this row).
    void Assign(const std::vector<TCell>& Cells);
    // One null value after the others.
    void Add();

   private:
    struct TPacked;
    static TPacked Pack(const TCell& Cell, std::size_t BytesAt);
    std::size_t BlockSize() const;
    std::unique_ptr<std::uint8_t[]> block_;  // count (u32), bytes (u32), values, bytes
  };
  struct TRow {
    TFileRange Frame;  // Length 0: not in the file
    std::uint32_t ContentCrc = 0;
    bool Dirty = false;  // posted since the last write
    TCells Cells;
  };

  // The bytes a value takes in the file, wherever it is now (a held file: its size now).
  static std::uint64_t StoredLength(const TCell& Cell);
  // The held file a row's value is to be read from, if any.
  static TExclusiveFile* HeldFileOf(const TRow& Row);
  class TRowSource;

  void CheckActive() const;
  void CheckBrowse() const;
  void CheckEditing() const;
  void MakeFields();
  void Release() noexcept;
  void Forget() noexcept;
  void Load(TReadMode Mode, std::vector<TArchiveDamage>* Damage);
  // The reads of each version; a refusal is TArchiveFormatError, which Load names.
  void LoadV2(TArchiveFile& File, TReadMode Mode, std::vector<TArchiveDamage>* Damage);
  void LoadV1(TArchiveFile& File);
  void Store();
  // The archive opened for a write, still the log as the engine knows it; raises otherwise.
  std::unique_ptr<TStoreFile> OpenKnown();
  // The same for a step of the store in steps, which ends when the file is not.
  std::unique_ptr<TStoreFile> OpenForSteps();
  // Ends the store in steps (AbandonSteps); ByItself: not asked to (TakeStepsEnded).
  void DropSteps(bool ByItself) noexcept;
  // Whether the file system has room for a whole rewrite's copy of Bytes now (RoomQuery).
  bool HasRoom(std::uint64_t Bytes) const;
  void Append(TStoreFile& File);
  // After a write: each row stands where Done placed it, its blobs read from there; the rows
  // left out go back to what the file holds, or go.
  void PlaceWritten(const TLogAppend& Done);
  void PlaceRow(TRow& Row, const TFileRange& Frame, std::uint32_t ContentCrc);
  void Rewrite(const std::filesystem::path& Target, bool Closing);
  // The row of the record stored in steps, as Done committed it.
  TRow SteppedRow(const TLogAppend& Done) const;
  void CellPieces(const TCell& Cell,
                  const std::function<void(const void* Data, std::size_t Size)>& Take) const;
  void LeaveOut(const std::vector<std::pair<std::size_t, std::exception_ptr>>& Unread);
  TArchiveFile& Source() const;
  const TFieldDef& Def(int Index) const { return FieldDefs.defs_[static_cast<std::size_t>(Index)]; }
  // The record fields show (the one edited or inserted), or null past the last record.
  const TRow* CurrentRow() const;
  TCell Current(int Index) const;
  // Value I of Row (null: no record) as bytes; a blob in a file is read whole and kept until
  // the next one is asked for.
  std::span<const std::uint8_t> CellBytes(const TRow* Row, std::size_t I) const;
  void SetPending(int Index, const TCell& Cell);
  void IndexOn(std::size_t Column);
  std::size_t FieldCount() const { return FieldDefs.defs_.size(); }

  TDataSetState state_ = dsInactive;
  std::vector<TRow> rows_;
  std::vector<std::size_t> dirty_;  // the rows posted since the last write, in posting order
  std::unordered_map<std::size_t, TRow> previous_;  // edited rows as the file holds them
  // Rows a whole rewrite wrote as they stood, their held file unreadable: which file that was.
  std::unordered_map<std::size_t, TExclusiveFile*> putBack_;
  bool writing_ = false;  // a held file's read error is its own
  TRow pending_;
  std::size_t recNo_ = 0;
  bool posted_ = false;
  std::uint32_t version_ = 0;
  // Key bytes to row, for the field indexed last.
  TKeyIndex index_;
  // The log: as known, its torn tail, the file refused last, the record stored in steps.
  TLogEngine engine_;
  mutable std::unique_ptr<TArchiveFile> file_;  // read from while open
  mutable std::vector<std::uint8_t> loaded_;    // a blob read for AsBytes
  mutable const TRow* loadedRow_ = nullptr;     // which value loaded_ holds
  mutable std::size_t loadedIndex_ = 0;
  std::exception_ptr compactionLost_;
  // The file a compaction's copy replaced, held open after the rename where the system lets
  // it be (not Windows), and cut a slice at a time: the rename would otherwise give all its
  // blocks back at once, which for a large file takes as long as a store may.
  std::unique_ptr<TArchiveFile> retired_;
  // Row becomes row At, in place of the row there when Replace, else appended (At is then the
  // row count), and the current one; the key index follows.
  void Place(std::size_t At, TRow Row, bool Replace);
};

}  // namespace fp
