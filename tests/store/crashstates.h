#pragma once
// What the crash tables share: a folder with an archive, the real store run over a batch of
// text files, and the check that a state a crash left loads, holds every record whose store
// returned (each key its newest returned version or a later one) and misses no deleted file.

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "archive/TextArchive.h"
#include "format/pathbytes.h"
#include "platform/dataset.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "store/storefile.h"
#include "tests/support/support.h"

namespace crash {

namespace fs = std::filesystem;

// The text files of one store: name in the folder, contents.
using TBatch = std::vector<std::pair<std::string, std::string>>;

inline std::string ReadBytes(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

inline fs::path ArchiveIn(const fs::path& Folder) { return Folder / ArchiveFileName; }

// The store's file with its flush left out: where a table plays crashes itself, what reaches
// the disk does not matter, and a flush per state would make the table take minutes (Wine).
class TUnflushedFile : public TStoreFile {
 public:
  explicit TUnflushedFile(std::unique_ptr<TStoreFile> Real) : real_(std::move(Real)) {}
  std::uint64_t Size() const override { return real_->Size(); }
  std::string Identity() const override { return real_->Identity(); }
  void ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) override {
    real_->ReadAt(Offset, Data, Size);
  }
  void WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) override {
    real_->WriteAt(Offset, Data, Size);
  }
  void Cut(std::uint64_t Size) override { real_->Cut(Size); }
  void Flush() override {}

 private:
  std::unique_ptr<TStoreFile> real_;
};

// Every store file unflushed while it lives.
class TNoFlushes {
 public:
  TNoFlushes() {
    WrapStoreFiles([](std::unique_ptr<TStoreFile> Real) {
      return std::make_unique<TUnflushedFile>(std::move(Real));
    });
  }
  ~TNoFlushes() { WrapStoreFiles({}); }
  TNoFlushes(const TNoFlushes&) = delete;
  TNoFlushes& operator=(const TNoFlushes&) = delete;
};

// Runs the program's store over Batch as a fresh start would (a new dataset on the archive);
// answers whether it returned with every file stored.
inline bool Store(const fs::path& Folder, const TBatch& Batch) {
  try {
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Folder);
    // Each held first, as the release test leaves them for the store.
    std::vector<std::unique_ptr<TExclusiveFile>> Held;
    for (const auto& [Name, Contents] : Batch) {
      WriteBytes(Folder / Name, Contents);
      auto File = TExclusiveFile::TryOpen(Folder / Name);
      if (!File) return false;
      Held.push_back(std::move(File));
    }
    return StoreTextFiles(*HoldDataSet, std::move(Held)).empty();
  } catch (const Exception&) {
    return false;
  }
}

// Key to contents, or the reason the archive was refused.
inline std::map<std::string, std::string> Load(const fs::path& Archive, std::string& Refused) {
  std::map<std::string, std::string> Found;
  try {
    TClientDataSet DataSet;
    DataSet.FileName = Archive;
    DataSet.Open();
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next())
      Found[DataSet.Fields[KeyField].AsString()] = DataSet.Fields[ContentsField].AsString();
    DataSet.Close();
  } catch (const Exception& Error) {
    Refused = Error.Message();
  }
  return Found;
}

// The history a state came from: the records before the first store, then each store with
// whether it returned.
struct THistory {
  std::map<std::string, std::string> Base;
  std::vector<std::pair<TBatch, bool>> Stores;
};

// Checks the state in Folder against History; answers whether it loaded.
inline bool CheckState(const fs::path& Folder, const THistory& History) {
  std::string Refused;
  const auto Held = Load(ArchiveIn(Folder), Refused);
  EXPECT_EQ(Refused, "") << "the state is refused";
  if (!Refused.empty()) return false;
  // Every version of each key, oldest first, and from which one on the key must be held.
  std::map<std::string, std::vector<std::string>> Versions;
  std::map<std::string, std::size_t> Least;
  for (const auto& [Key, Contents] : History.Base) {
    Versions[Key].push_back(Contents);
    Least[Key] = 0;
  }
  for (const auto& [Batch, Returned] : History.Stores)
    for (const auto& [Name, Contents] : Batch) {
      const fs::path Path = Folder / Name;
      const std::string Key = ArchiveKey(Path);
      Versions[Key].push_back(Contents);
      // A store that returned, or a text file gone from the folder: its record is durable.
      if (Returned || !fs::exists(Path)) Least[Key] = Versions[Key].size() - 1;
    }
  for (const auto& [Key, All] : Versions) {
    const auto Found = Held.find(Key);
    const auto Must = Least.find(Key);
    if (Found == Held.end()) {
      EXPECT_EQ(Must, Least.end()) << Key << " is gone";
      continue;
    }
    bool Allowed = false;
    for (std::size_t I = Must == Least.end() ? 0 : Must->second; I < All.size(); ++I)
      Allowed = Allowed || All[I] == Found->second;
    EXPECT_TRUE(Allowed) << Key << " holds a version older than one whose store returned, or "
                         << "one never stored (" << Found->second.size() << " bytes)";
  }
  for (const auto& [Key, Contents] : Held)
    EXPECT_TRUE(Versions.contains(Key)) << "a record nobody stored: " << Key;
  return true;
}

}  // namespace crash
