#pragma once
// What the archive tests share: a folder of their own, whole-file reads and writes, a look
// at an archive's records.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "archive/TextArchive.h"
#include "format/pathbytes.h"
#include "platform/dataset.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "tests/support/support.h"

namespace fp {

namespace fs = std::filesystem;

// Every read of a file whose name contains Name fails from now on, and nothing else does (until
// ClearFaults).
inline void FailEveryReadOf(const char* Name) {
  TFault Fault;
  Fault.Call = TSyscall::Read;
  Fault.PathFilter = Name;
  Fault.Lasting = true;
  ClearFaults();
  InjectFault(Fault);
}

// A path's bytes, for messages and comparisons.
inline std::string Bytes(const fs::path& Path) { return PathBytes(Path); }

inline std::string ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  EXPECT_TRUE(In.is_open()) << "cannot read " << Bytes(Path);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& Path, const std::string& Content) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Content;
  Out.close();
  ASSERT_TRUE(Out.good()) << "cannot write " << Bytes(Path);
}

// The names in a folder, to show that nothing was added or left behind.
inline std::set<std::string> Names(const fs::path& Folder) {
  std::set<std::string> Found;
  for (const auto& Entry : fs::directory_iterator(Folder))
    Found.insert(Bytes(Entry.path().filename()));
  return Found;
}

// Stores Paths the way the program does: each held exclusively first, with the release test's
// open, then all handed to the store together. Answers the files it left, with why.
inline TStoreFailures StoreHeldFiles(TClientDataSet& HoldDataSet,
                                     const std::vector<fs::path>& Paths) {
  std::vector<std::unique_ptr<TExclusiveFile>> Held;
  for (const fs::path& Path : Paths) {
    auto File = TExclusiveFile::TryOpen(Path);
    EXPECT_NE(File, nullptr) << "the release test would not hand off " << Bytes(Path);
    if (File) Held.push_back(std::move(File));
  }
  return StoreTextFiles(HoldDataSet, std::move(Held));
}

// One file stored so; its failure is raised, as the program's hand-off would see it.
inline void StoreHeld(TClientDataSet& HoldDataSet, const fs::path& Path) {
  const auto Failures = StoreHeldFiles(HoldDataSet, {Path});
  if (!Failures.empty()) std::rethrow_exception(Failures.front().second);
}

// A fresh folder of the test's own, removed with everything in it at the end.
class TTempFolder : public TTempDir {
 public:
  TTempFolder() : TTempDir("archive") {}
  const fs::path& Root() const { return Path(); }
};

// Every record of the archive at Path, key to contents, read through the dataset.
inline std::map<std::string, std::string> Records(const fs::path& Path) {
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  std::map<std::string, std::string> Found;
  for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) {
    const bool New =
        Found.emplace(DataSet.Fields[KeyField].AsString(), DataSet.Fields[ContentsField].AsString())
            .second;
    EXPECT_TRUE(New) << "two records for " << DataSet.Fields[KeyField].AsString();
  }
  DataSet.Close();
  return Found;
}

// Builds an archive file directly through the dataset, with the program's two fields.
inline void MakeArchive(const fs::path& Path,
                        const std::vector<std::pair<std::string, std::string>>& Rows) {
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DefineArchiveFields(DataSet.FieldDefs);
  DataSet.CreateDataSet();
  for (const auto& [Key, Content] : Rows) {
    DataSet.Insert();
    DataSet.Fields[KeyField].SetAsString(Key);
    DataSet.Fields[ContentsField].SetAsString(Content);
    DataSet.Post();
  }
  DataSet.SaveToFile();
  DataSet.Close();
}

}  // namespace fp
