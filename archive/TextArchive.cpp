// Archive preparation and the store operation.

#include "TextArchive.h"

#include "files.h"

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

void StoreTextFile(TClientDataSet& HoldDataSet, const std::filesystem::path& FileName) {
  const auto Failures = StoreTextFiles(HoldDataSet, {FileName});
  if (!Failures.empty()) std::rethrow_exception(Failures.front());
}

std::vector<std::exception_ptr> StoreTextFiles(
    TClientDataSet& HoldDataSet, const std::vector<std::filesystem::path>& FileNames) {
  HoldDataSet.Open();
  HoldDataSet.LogChanges = false;
  std::vector<std::exception_ptr> Failures;
  // Each file is held from the read of its bytes until its deletion below.
  std::vector<std::unique_ptr<TExclusiveFile>> TextFiles;
  try {
    HoldDataSet.IndexFieldNames = KeyFieldName;
    for (const auto& FileName : FileNames) {
      std::unique_ptr<TExclusiveFile> TextFile;
      try {
        // Opened before the record is touched, so a file that cannot be read leaves the
        // dataset as it was and the others go on.
        TextFile = TExclusiveFile::Open(FileName);
      } catch (...) {
        Failures.push_back(std::current_exception());
        continue;
      }
      const std::string Key = ArchiveKey(FileName);
      if (HoldDataSet.FindKey({Key})) {
        HoldDataSet.Edit();
      } else {
        HoldDataSet.Insert();
        HoldDataSet.Fields[KeyField].SetAsString(Key);
      }
      HoldDataSet.Fields[ContentsField].AsBlobField().LoadFromFile(*TextFile);
      HoldDataSet.Post();
      TextFiles.push_back(std::move(TextFile));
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
  // Writes the archive back; the text files are deleted only once that is durable.
  HoldDataSet.Close();
  // DeleteAndClose keeps a file that another program opened since it was read.
  for (auto& TextFile : TextFiles) TextFile->DeleteAndClose();
  return Failures;
}
