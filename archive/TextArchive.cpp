// Archive preparation and the store operation.

#include "archive/TextArchive.h"

#include <string>

#include "format/pathbytes.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/report.h"

namespace {

std::string TornBytes(const TClientDataSet::TCutTail& Torn) {
  return std::to_string(Torn.Length) + " bytes at offset " + std::to_string(Torn.Offset) + " (" +
         std::to_string(Torn.Records.size()) + " records whose heads could be read)";
}

// The files a torn last store held that are no longer in the folder. A store deletes its files
// only after its commit's flush, so after a crash they are all still there; one that is gone
// means the tail is not what it seems, and cutting it could lose the only copy.
std::vector<std::filesystem::path> TornFilesGone(const TClientDataSet::TCutTail& Torn) {
  std::vector<std::filesystem::path> Gone;
  for (const auto& Values : Torn.Records) {
    if (Values.size() <= static_cast<std::size_t>(NameField) || !Values[NameField]) continue;
    const auto Path = PathFromBytes(*Values[NameField]);
    if (Path && !FileExists(*Path)) Gone.push_back(*Path);
  }
  return Gone;
}

// Before anything is written: a torn tail whose files are gone is left for salvage, uncut.
void CheckTornTail(const TClientDataSet& HoldDataSet) {
  const TClientDataSet::TCutTail* Torn = HoldDataSet.TornTail();
  if (!Torn) return;
  const auto Gone = TornFilesGone(*Torn);
  if (Gone.empty()) return;
  std::string Names;
  for (std::size_t I = 0; I < Gone.size() && I < 3; ++I)
    Names += (I ? ", " : "") + QuotedPath(Gone[I]);
  if (Gone.size() > 3) Names += " and " + std::to_string(Gone.size() - 3) + " more";
  throw EDatabaseError("Cannot store to " + QuotedPath(HoldDataSet.FileName) +
                       ": its last store did not reach the disk whole, yet of its " +
                       TornBytes(*Torn) + ", files are no longer in the folder: " + Names +
                       ". Nothing is cut or written; holdtext salvage " +
                       QuotedPath(HoldDataSet.FileName) +
                       " -o <new> can look at the archive and copy every intact record");
}

// After a write: a torn tail it cut off is said once, as nothing else would tell.
void ReportCutTail(const TClientDataSet& HoldDataSet) {
  if (!HoldDataSet.CutTail) return;
  const TClientDataSet::TCutTail& Cut = *HoldDataSet.CutTail;
  std::string Text = "The last store to " + QuotedPath(HoldDataSet.FileName) +
                     " did not reach the disk whole (the program or the system stopped during "
                     "it): its " +
                     TornBytes(Cut) + " were set aside and cut off.";
  Text += Cut.Records.empty()
              ? " No record's head could be read there: nothing names what they held."
              : " Nothing of them was committed, and a store deletes its text files only once "
                "it is: those files are still in the folder and are collected again.";
  ShowException(std::make_exception_ptr(EDatabaseError(Text)));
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

TStoreFailures StoreTextFiles(TClientDataSet& HoldDataSet,
                              std::vector<std::unique_ptr<TExclusiveFile>> TextFiles) {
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
    const bool HasNames = HoldDataSet.Fields.Count() > NameField &&
                          HoldDataSet.Fields[NameField].FieldName() == NameFieldName;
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
          // Two files whose names differ only in case would share this record: the second
          // is left where it is.
          if (NamesDifferInCase && HasNames && !HoldDataSet.Fields[NameField].IsNull() &&
              HoldDataSet.Fields[NameField].AsString() != Name)
            throw EDatabaseError(
                "Cannot archive " + QuotedPath(FileName) + ": the archive holds " +
                QuotedPath(*PathFromBytes(HoldDataSet.Fields[NameField].AsString())) +
                " under the same key");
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
    try {
      HoldDataSet.Close();
    } catch (...) {
    }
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
  // DeleteAndClose keeps a file that another program opened since it was read. That program
  // holds it now, so it is left as held: stored, it is stored again once it is let go. A file
  // whose deletion the system refused is named too, so that it is tried again: no name change
  // need follow a failed deletion.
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
  return Failures;
}

void StoreTextFile(TClientDataSet& HoldDataSet, const std::filesystem::path& FileName) {
  std::vector<std::unique_ptr<TExclusiveFile>> TextFiles;
  TextFiles.push_back(TExclusiveFile::Open(FileName));
  const auto Failures = StoreTextFiles(HoldDataSet, std::move(TextFiles));
  if (!Failures.empty()) std::rethrow_exception(Failures.front().second);
}
