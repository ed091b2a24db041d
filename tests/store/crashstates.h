#pragma once
// What the crash tables share: a folder with an archive, the real store run over a batch of
// text files, and the check that a state a crash left loads, holds every record whose store
// returned (each key its newest returned version or a later one) and misses no deleted file.

#include <gtest/gtest.h>

#include <array>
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
#include "platform/faults.h"
#include "platform/files.h"
#include "store/steppedappend.h"
#include "store/storefile.h"
#include "tests/store/verifyagrees.h"
#include "tests/support/support.h"

namespace fp {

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

// A store killed before its Nth write: that write and every later one fail.
inline void FailWritesFrom(int Nth) {
  ClearFaults();
  TFault Fault;
  Fault.Call = TSyscall::Write;
  Fault.Nth = Nth;
  Fault.Lasting = true;
  InjectFault(Fault);
}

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
  // The real file's holes, so that an erase is stopped where the program's would be. Its
  // measure on disk is left to the default (the size), which keeps a table's compaction due
  // where the table means one.
  void Zero(std::uint64_t Offset, std::uint64_t Size) override { real_->Zero(Offset, Size); }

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

// Steps small enough for a table: a file over 16 KiB goes in steps of 12 KiB, after a gap of
// 16 KiB. While it lives.
class TSmallSteps {
 public:
  TSmallSteps() : saved_(StepSizes()) {
    StepSizes() = {16u << 10, 12u << 10, 16u << 10, 16u << 10};
  }
  ~TSmallSteps() { StepSizes() = saved_; }
  TSmallSteps(const TSmallSteps&) = delete;
  TSmallSteps& operator=(const TSmallSteps&) = delete;

 private:
  TStepSizes saved_;
};

// A store in steps with two stores into its gap, through one dataset as the program runs
// them: Large begun (its first step written), First stored, a step, Second stored, then the
// steps to its commit. Mark(I, Ended) is called as store I (0 First, 1 Second, 2 Large) begins
// and ends. Answers for each whether it ended with every file stored; a store that raised
// (every write failing, say) did not, and the others are still tried.
inline std::array<bool, 3> StoreInSteps(const fs::path& Folder, const TBatch& Large,
                                        const TBatch& First, const TBatch& Second,
                                        const std::function<void(std::size_t, bool)>& Mark = {}) {
  std::array<bool, 3> Returned{false, false, false};
  const auto Note = [&Mark](std::size_t I, bool Ended) {
    if (Mark) Mark(I, Ended);
  };
  std::unique_ptr<TClientDataSet> HoldDataSet;
  try {
    PrepareArchive(HoldDataSet, Folder);
  } catch (const Exception&) {
    return Returned;
  }
  TPendingStore Pending;
  const auto Held = [&Folder](const TBatch& Batch) {
    std::vector<std::unique_ptr<TExclusiveFile>> Files;
    for (const auto& [Name, Contents] : Batch) {
      WriteBytes(Folder / Name, Contents);
      if (auto File = TExclusiveFile::TryOpen(Folder / Name)) Files.push_back(std::move(File));
    }
    return Files;
  };
  bool LargeEnded = false;
  const auto Ended = [&](const TStoreFailures& Answer) {
    LargeEnded = true;
    Returned[2] = Answer.empty();
    Note(2, true);
  };
  const auto Step = [&] {
    try {
      if (auto Answer = ContinueStore(*HoldDataSet, Pending, false)) Ended(*Answer);
    } catch (const Exception&) {
      Ended({{Folder, nullptr}});
    }
  };
  const auto Small = [&](std::size_t I, const TBatch& Batch) {
    Note(I, false);
    try {
      Returned[I] = StoreTextFiles(*HoldDataSet, Held(Batch), &Pending).empty();
    } catch (const Exception&) {
    }
    Note(I, true);
  };
  Note(2, false);
  try {
    const TStoreFailures Answer = StoreTextFiles(*HoldDataSet, Held(Large), &Pending);
    if (!(Answer.size() == 1 && !Answer.front().second)) Ended(Answer);
  } catch (const Exception&) {
    Ended({{Folder, nullptr}});
  }
  Small(0, First);
  if (!LargeEnded) Step();
  Small(1, Second);
  for (int Guard = 0; !LargeEnded && Guard < 1000; ++Guard) Step();
  return Returned;
}

// What the tables store in steps: a large record in place of an older version, a new small
// record and a replaced one in its gap, each small one over a disk block, so that a power cut
// can keep its commit and lose a block of its record.
struct TSteppedWorkload {
  TBatch Base, Large, First, Second;
};
inline TSteppedWorkload SteppedWorkload() {
  std::string Large(40000, 'L');
  for (std::size_t I = 0; I < Large.size(); I += 997) Large[I] = static_cast<char>('a' + I % 26);
  return {{{"big.txt", "old"}, {"keep.txt", "k"}},
          {{"big.txt", Large}},
          {{"a.txt", std::string(5000, 'a')}},
          {{"keep.txt", std::string(5000, 'k')}}};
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

// Lays out in Folder what a power cut leaves: the archive's bytes State, and the text files of
// every store in History that had not returned, which a store deletes only once it has.
inline void LayOutCut(const fs::path& Folder, const std::string& State, const THistory& History) {
  for (const auto& Entry : fs::directory_iterator(Folder)) fs::remove(Entry.path());
  WriteBytes(ArchiveIn(Folder), State);
  for (const auto& [Batch, Returned] : History.Stores)
    if (!Returned)
      for (const auto& [Name, Contents] : Batch) WriteBytes(Folder / Name, Contents);
}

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

// One state of a table: checked against History, then (under Wine, where a store costs a tenth
// of a second in file calls, only every eighth state, which keeps the table to seconds) the
// program goes on: the next store returns, and keeps all of it. Counts the state in Played;
// answers false once the table should stop.
inline bool CheckStateAndGoOn(const fs::path& Folder, THistory History, int& Played) {
  ++Played;
  if (!CheckState(Folder, History)) return false;
  if (RunningUnderWine() && Played % 8 != 0) return true;
  const TBatch Next = {{"next.txt", "next"}};
  EXPECT_TRUE(StoreAsVerifySays(ArchiveIn(Folder), [&] { return Store(Folder, Next); }))
      << "the next store fails";
  History.Stores.push_back({Next, true});
  CheckState(Folder, History);
  return !testing::Test::HasFailure();
}

}  // namespace crash

}  // namespace fp
