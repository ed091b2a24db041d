// Archive preparation and the store operation.

#include "TextArchive.h"

#include "files.h"
#include "pathbytes.h"

void PrepareArchive(std::unique_ptr<TClientDataSet>& HoldDataSet, const std::filesystem::path& AppDir) {
  HoldDataSet = std::make_unique<TClientDataSet>();
  HoldDataSet->FileName = AppDir / "HoldText.cds";
  if (FileExists(HoldDataSet->FileName)) return;
  HoldDataSet->FieldDefs.Add("Filename", ftString, KeyFieldSize, true);
  HoldDataSet->FieldDefs.Add("File", ftBlob, 0, false);
  HoldDataSet->CreateDataSet();
  // A failed save leaves the dataset open; releasing it later writes nothing.
  HoldDataSet->SaveToFile("", dfBinary);
  HoldDataSet->Close();
}

std::string ArchiveKey(const std::filesystem::path& FileName) {
  // Byte-wise is letter-wise here: in UTF-8 a byte in a-z is always that ASCII letter.
  std::string Key = PathBytes(FileName);
  for (char& C : Key)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return Key;
}

void StoreTextFile(TClientDataSet& HoldDataSet, const std::filesystem::path& FileName) {
  HoldDataSet.Open();
  HoldDataSet.LogChanges = false;
  std::unique_ptr<TExclusiveFile> TextFile;
  try {
    HoldDataSet.IndexFieldNames = "Filename";
    const std::string Key = ArchiveKey(FileName);
    // The file is opened here and held until it is deleted below.
    if (HoldDataSet.FindKey({Key})) {
      HoldDataSet.Edit();
      TextFile = TExclusiveFile::Open(FileName);
      HoldDataSet.Fields[1].AsBlobField().LoadFromFile(*TextFile);
    } else {
      HoldDataSet.Insert();
      HoldDataSet.Fields[0].SetAsString(Key);
      TextFile = TExclusiveFile::Open(FileName);
      HoldDataSet.Fields[1].AsBlobField().LoadFromFile(*TextFile);
    }
    HoldDataSet.Post();
  } catch (...) {
    // Nothing was posted, so closing writes nothing and cannot fail.
    HoldDataSet.Close();
    throw;
  }
  // Writes the archive back; the text file is deleted only once that is durable.
  HoldDataSet.Close();
  // Answers false, keeping the file, if another program opened it since it was read.
  TextFile->DeleteAndClose();
}
