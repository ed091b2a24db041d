// Archive preparation and the store operation.

#include "TextArchive.h"

#include <string>

#include "exceptions.h"
#include "files.h"
#include "pathbytes.h"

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
    throw;
  }
  // Writes the new records; the text files are deleted only once they are durable.
  HoldDataSet.Close();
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
