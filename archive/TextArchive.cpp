// Archive preparation and the store operation.

#include "archive/TextArchive.h"

#include <optional>
#include <string>

#include "archive/TornTail.h"
#include "format/pathbytes.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/report.h"

namespace fp {

namespace {

std::string TornBytes(const TClientDataSet::TCutTail& Torn) {
  return std::to_string(Torn.Length) + " bytes at offset " + std::to_string(Torn.Offset) + " (" +
         std::to_string(Torn.Records.size()) + " records whose heads could be read)";
}

// Before anything is written: a torn tail that cannot be the last store cut short before its
// flush returned (a text file of it gone from the folder, which a store deletes only after that
// flush) is damage, left for salvage, uncut.
void CheckTornTail(const TClientDataSet& HoldDataSet) {
  const std::optional<TTornVerdict> Verdict = JudgeTornTail(HoldDataSet);
  if (!Verdict || Verdict->Cut) return;
  const TClientDataSet::TCutTail& Torn = *HoldDataSet.TornTail();
  std::string Why;
  if (!Verdict->Gone.empty()) {
    std::string Names;
    for (std::size_t I = 0; I < Verdict->Gone.size() && I < 3; ++I)
      Names += (I ? ", " : "") + QuotedPath(*PathFromBytes(Verdict->Gone[I]));
    if (Verdict->Gone.size() > 3)
      Names += " and " + std::to_string(Verdict->Gone.size() - 3) + " more";
    Why = "files are no longer in the folder: " + Names;
  } else {
    Why = "its commit is whole, and " + std::to_string(Verdict->Unaccounted) +
          " records whose heads cannot be read match no text file in the folder";
  }
  throw EDatabaseError(
      "Cannot store to " + QuotedPath(HoldDataSet.FileName) +
      ": its last store did not reach the disk whole, yet of its " + TornBytes(Torn) + ", " + Why +
      ". Nothing is cut or written; holdtext salvage " + QuotedPath(HoldDataSet.FileName) +
      " -o <new> can look at the archive and copy every intact record");
}

// After a write: a torn tail it cut off is said once, as nothing else would tell.
void ReportCutTail(const TClientDataSet& HoldDataSet) {
  if (!HoldDataSet.CutTail) return;
  const TClientDataSet::TCutTail& Cut = *HoldDataSet.CutTail;
  std::string Text = "The last store to " + QuotedPath(HoldDataSet.FileName) +
                     " did not reach the disk whole (the program or the system stopped during "
                     "it): its " +
                     TornBytes(Cut) + " were cut off the end of the archive.";
  Text += Cut.Records.empty()
              ? " No record's head could be read there: nothing names what they held."
              : " Their store never completed, and a store deletes its text files only once it "
                "has: those files are still in the folder and are collected again.";
  ShowException(std::make_exception_ptr(EDatabaseError(Text)));
}

// After a failure: whatever was posted is written if it can be; a second failure adds nothing
// to the first, which is the one raised.
void CloseAfterFailure(TClientDataSet& HoldDataSet) {
  try {
    HoldDataSet.Close();
  } catch (...) {
  }
}

}  // namespace

void PrepareArchive(std::unique_ptr<TClientDataSet>& HoldDataSet,
                    const std::filesystem::path& AppDir) {
  HoldDataSet = std::make_unique<TClientDataSet>();
  HoldDataSet->FileName = AppDir / ArchiveFileName;
  if (FileExists(HoldDataSet->FileName)) return;
  DefineArchiveFields(HoldDataSet->FieldDefs);
  HoldDataSet->CreateDataSet();
  // A failed save leaves the dataset open; releasing it later writes nothing.
  HoldDataSet->SaveToFile("", dfBinary);
  HoldDataSet->Close();
}

namespace {

bool HasNamesField(const TClientDataSet& HoldDataSet) {
  return HoldDataSet.Fields.Count() > NameField &&
         HoldDataSet.Fields[NameField].FieldName() == NameFieldName;
}

// On the record FindKey found for FileName's key: two files whose names differ only in case
// would share it, and the second is left where it is.
void CheckSameName(TClientDataSet& HoldDataSet, const std::filesystem::path& FileName,
                   const std::string& Name, bool HasNames) {
  if (NamesDifferInCase && HasNames && !HoldDataSet.Fields[NameField].IsNull() &&
      HoldDataSet.Fields[NameField].AsString() != Name)
    throw EDatabaseError("Cannot archive " + QuotedPath(FileName) + ": the archive holds " +
                         QuotedPath(*PathFromBytes(HoldDataSet.Fields[NameField].AsString())) +
                         " under the same key");
}

// DeleteAndClose keeps a file that another program opened since it was read. That program
// holds it now, so it is left as held: stored, it is stored again once it is let go. A file
// whose deletion the system refused is named too, so that it is tried again: no name change
// need follow a failed deletion.
void DeleteStored(std::vector<std::unique_ptr<TExclusiveFile>>& TextFiles,
                  TStoreFailures& Failures) {
  for (auto& TextFile : TextFiles) {
    bool Opened = false;
    std::exception_ptr Refused;
    if (!TextFile || TextFile->DeleteAndClose(&Opened, &Refused)) continue;
    if (Opened)
      Failures.emplace_back(
          TextFile->Path(),
          std::make_exception_ptr(EOSError("Cannot delete " + QuotedPath(TextFile->Path()) +
                                               ": another program opened it while it was archived",
                                           TErrorKind::InUse)));
    else if (Refused)
      Failures.emplace_back(TextFile->Path(), Refused);
  }
}

// Before a commit: the held files' bytes durable, and with them the deletions of the stores
// before, so that a power cut can neither bring a collected file back torn nor bring an older
// file back over a newer record. A failure leaves every file, and nothing is written.
void MakeHeldDurable(const std::vector<std::unique_ptr<TExclusiveFile>>& TextFiles,
                     const std::filesystem::path& Archive) {
  try {
    TExclusiveFile::MakeDurable(TextFiles);
  } catch (const Exception& Error) {
    throw EOSError("Cannot store to " + QuotedPath(Archive) +
                       ": the text files could not be flushed to disk first (" + Error.Message() +
                       "). Nothing was archived or deleted; they are tried again later",
                   Error.Kind());
  }
}

// A compaction in steps goes on by a slice after each store, once its files are gone.
void StepCompaction(TClientDataSet& HoldDataSet) {
  HoldDataSet.StepCompaction();
  if (const std::exception_ptr Lost = HoldDataSet.TakeCompactionLost()) ShowException(Lost);
}

TStoreFailures StoreHeld(TClientDataSet& HoldDataSet,
                         std::vector<std::unique_ptr<TExclusiveFile>> TextFiles) {
  MakeHeldDurable(TextFiles, HoldDataSet.FileName);
  HoldDataSet.Open();
  HoldDataSet.LogChanges = false;
  TStoreFailures Failures;
  try {
    CheckTornTail(HoldDataSet);
    HoldDataSet.IndexFieldNames = KeyFieldName;
    // A version 1 archive has no exact names; it gains the field as it is converted, and its
    // records are carried over without one.
    if (HoldDataSet.FileVersion() == 1 && HoldDataSet.Fields.Count() == NameField)
      HoldDataSet.AddField({NameFieldName, ftString, KeyFieldSize, false});
    const bool HasNames = HasNamesField(HoldDataSet);
    // Each file stays held until its deletion below; one that fails is let go at once.
    for (auto& TextFile : TextFiles) {
      const std::filesystem::path& FileName = TextFile->Path();
      try {
        if (const std::uint64_t Size = TextFile->FileSize(); Size > ArchiveMaxValueLength)
          throw EDatabaseError("Cannot archive " + QuotedPath(FileName) + ": its " +
                               std::to_string(Size) + " bytes exceed the archive's limit of " +
                               std::to_string(ArchiveMaxValueLength) + " bytes per file");
        const std::string Key = ArchiveKey(FileName), Name = PathBytes(FileName);
        if (HoldDataSet.FindKey({Key})) {
          CheckSameName(HoldDataSet, FileName, Name, HasNames);
          HoldDataSet.Edit();
        } else {
          HoldDataSet.Insert();
          HoldDataSet.Fields[KeyField].SetAsString(Key);
        }
        HoldDataSet.Fields[ContentsField].AsBlobField().LoadFromFile(*TextFile);
        if (HasNames) HoldDataSet.Fields[NameField].SetAsString(Name);
        HoldDataSet.Post();
      } catch (const Exception&) {
        HoldDataSet.Cancel();
        Failures.emplace_back(FileName, std::current_exception());
        TextFile.reset();
      }
    }
  } catch (...) {
    // An unposted record is dropped; closing then writes whatever was posted before it, and
    // those files stay in the folder all the same, to be archived again later.
    CloseAfterFailure(HoldDataSet);
    ReportCutTail(HoldDataSet);
    throw;
  }
  // Writes the new records; the text files are deleted only once they are durable.
  try {
    HoldDataSet.Close();
  } catch (...) {
    ReportCutTail(HoldDataSet);
    throw;
  }
  ReportCutTail(HoldDataSet);
  // A file that could not be read while it was written out is left, with its error.
  for (const auto& [Unread, Error] : HoldDataSet.UnreadFiles)
    for (auto& TextFile : TextFiles)
      if (TextFile.get() == Unread) {
        Failures.emplace_back(TextFile->Path(), Error);
        TextFile.reset();
      }
  DeleteStored(TextFiles, Failures);
  StepCompaction(HoldDataSet);
  return Failures;
}

// Whether the records of TextFiles and their commit surely fit the room the store in steps
// has left before its record: each with its key, its exact name and its whole size, as if it
// replaced a record.
bool GapTakes(const TClientDataSet& HoldDataSet,
              const std::vector<std::unique_ptr<TExclusiveFile>>& TextFiles) {
  const std::size_t Count = static_cast<std::size_t>(HoldDataSet.FieldDefs.Count());
  std::vector<TClientDataSet::TRecordSize> Records;
  for (const auto& TextFile : TextFiles) {
    TClientDataSet::TRecordSize Record{std::vector<std::optional<std::string>>(Count),
                                       TextFile->FileSize()};
    Record.Strings[KeyField] = ArchiveKey(TextFile->Path());
    if (Count > NameField) Record.Strings[NameField] = PathBytes(TextFile->Path());
    Records.push_back(std::move(Record));
  }
  return HoldDataSet.GapTakes(Records);
}

// The store in steps ended during another store (a failure there cut it off): its answer is
// kept for the next ContinueStore, and its file let go.
void NoteEnded(TClientDataSet& HoldDataSet, TPendingStore& Pending) {
  std::optional<TClientDataSet::TStepsEnded> Ended = HoldDataSet.TakeStepsEnded();
  if (!Ended) return;
  std::exception_ptr Lost = Ended->Why;
  if (!Lost)
    Lost = std::make_exception_ptr(
        EDatabaseError("Cannot archive " + QuotedPath(Ended->File->Path()) +
                       ": its store was cut off by another store's failure"));
  Pending.Ended = TStoreFailures{{Ended->File->Path(), Lost}};
}

// Commits the store in steps whose contents are in the archive whole, then deletes its file.
TStoreFailures CompleteInSteps(TClientDataSet& HoldDataSet) {
  std::vector<std::unique_ptr<TExclusiveFile>> TextFiles;
  TextFiles.push_back(HoldDataSet.TakeSteppedFile());
  const std::filesystem::path FileName = TextFiles.front()->Path();
  try {
    MakeHeldDurable(TextFiles, HoldDataSet.FileName);
    HoldDataSet.Open();
  } catch (...) {
    HoldDataSet.AbandonSteps();
    throw;
  }
  HoldDataSet.LogChanges = false;
  try {
    HoldDataSet.IndexFieldNames = KeyFieldName;
    const bool Found = HoldDataSet.FindKey({ArchiveKey(FileName)});
    if (Found)
      CheckSameName(HoldDataSet, FileName, PathBytes(FileName), HasNamesField(HoldDataSet));
    HoldDataSet.CompleteSteps(Found);
  } catch (const Exception&) {
    HoldDataSet.AbandonSteps();
    CloseAfterFailure(HoldDataSet);
    return {{FileName, std::current_exception()}};
  } catch (...) {
    HoldDataSet.AbandonSteps();
    CloseAfterFailure(HoldDataSet);
    throw;
  }
  HoldDataSet.Close();
  TStoreFailures Failures;
  DeleteStored(TextFiles, Failures);
  StepCompaction(HoldDataSet);
  return Failures;
}

// Begins storing File in steps, and writes its first step: answers as StoreTextFiles, or
// nullopt when it is stored the usual way instead (the archive is to be rewritten whole, or its
// key's rules leave it out, which that way reports).
std::optional<TStoreFailures> BeginInSteps(TClientDataSet& HoldDataSet, TPendingStore& Pending,
                                           std::unique_ptr<TExclusiveFile>& File) {
  // A copy: once begun, the store in steps holds the file.
  const std::filesystem::path FileName = File->Path();
  HoldDataSet.Open();
  HoldDataSet.LogChanges = false;
  bool Begun = false;
  try {
    CheckTornTail(HoldDataSet);
    HoldDataSet.IndexFieldNames = KeyFieldName;
    const bool HasNames = HasNamesField(HoldDataSet);
    const std::string Key = ArchiveKey(FileName), Name = PathBytes(FileName);
    bool Clash = false;
    if (HoldDataSet.FindKey({Key})) {
      try {
        CheckSameName(HoldDataSet, FileName, Name, HasNames);
      } catch (const Exception&) {
        Clash = true;
      }
    }
    if (!Clash && File->FileSize() <= ArchiveMaxValueLength) {
      std::vector<std::optional<std::string>> Strings(
          static_cast<std::size_t>(HoldDataSet.Fields.Count()));
      Strings[KeyField] = Key;
      if (HasNames) Strings[NameField] = Name;
      Begun = HoldDataSet.BeginSteps(Strings, ContentsField, File);
    }
  } catch (...) {
    CloseAfterFailure(HoldDataSet);
    ReportCutTail(HoldDataSet);
    throw;
  }
  HoldDataSet.Close();
  ReportCutTail(HoldDataSet);
  if (!Begun) return std::nullopt;
  if (auto Ended = ContinueStore(HoldDataSet, Pending, false)) return Ended;
  return TStoreFailures{{FileName, nullptr}};
}

}  // namespace

TStoreFailures StoreTextFiles(TClientDataSet& HoldDataSet,
                              std::vector<std::unique_ptr<TExclusiveFile>> TextFiles,
                              TPendingStore* Pending) {
  if (!Pending) return StoreHeld(HoldDataSet, std::move(TextFiles));
  // One that ended since (a read found the archive changed) has its answer first.
  NoteEnded(HoldDataSet, *Pending);
  // Files that might not fit the gap before the record stored in steps: that record is
  // finished first, and they are appended after it.
  if (HoldDataSet.Stepping() && !GapTakes(HoldDataSet, TextFiles))
    while (!Pending->Ended)
      if (auto Ended = ContinueStore(HoldDataSet, *Pending, false))
        Pending->Ended = std::move(Ended);
  if (!Pending->Ended && !HoldDataSet.Stepping() && TextFiles.size() == 1 &&
      TextFiles.front()->FileSize() > StepSizes().Threshold)
    if (auto Begun = BeginInSteps(HoldDataSet, *Pending, TextFiles.front())) return *Begun;
  TStoreFailures Failures;
  try {
    Failures = StoreHeld(HoldDataSet, std::move(TextFiles));
  } catch (...) {
    NoteEnded(HoldDataSet, *Pending);
    throw;
  }
  NoteEnded(HoldDataSet, *Pending);
  return Failures;
}

std::optional<TStoreFailures> ContinueStore(TClientDataSet& HoldDataSet, TPendingStore& Pending,
                                            bool Abandon) {
  if (Pending.Ended) {
    TStoreFailures Answer = std::move(*Pending.Ended);
    Pending.Ended.reset();
    return Answer;
  }
  if (!HoldDataSet.Stepping() && !HoldDataSet.StepsEnded()) return TStoreFailures{};
  if (Abandon) {
    HoldDataSet.AbandonSteps();
    HoldDataSet.TakeStepsEnded();
    return TStoreFailures{};
  }
  NoteEnded(HoldDataSet, Pending);
  if (Pending.Ended) return ContinueStore(HoldDataSet, Pending, false);
  const std::filesystem::path FileName = HoldDataSet.SteppedFile()->Path();
  try {
    if (!HoldDataSet.WriteStep(StepSizes().Step)) return std::nullopt;
  } catch (const Exception&) {
    // The store in steps is over, its bytes cut off and its file let go: it fails alone, and
    // stays.
    return TStoreFailures{{FileName, std::current_exception()}};
  } catch (...) {
    HoldDataSet.AbandonSteps();
    throw;
  }
  return CompleteInSteps(HoldDataSet);
}

void StoreTextFile(TClientDataSet& HoldDataSet, const std::filesystem::path& FileName) {
  std::vector<std::unique_ptr<TExclusiveFile>> TextFiles;
  TextFiles.push_back(TExclusiveFile::Open(FileName));
  const auto Failures = StoreTextFiles(HoldDataSet, std::move(TextFiles));
  if (!Failures.empty()) std::rethrow_exception(Failures.front().second);
}

}  // namespace fp
