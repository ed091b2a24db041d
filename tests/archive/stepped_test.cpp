// A large file stored in steps, as the program stores it between hand-offs, with small stores
// into the gap before its record: what each store answers, what stays in the folder, and an
// archive that loads and that holdtext verifies clean, every record right.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/archive/holdtext_run.h"
#include "tests/store/crashstates.h"

namespace fp {

namespace {

using crash::Load;
using crash::ReadBytes;
using crash::TBatch;
using crash::TSmallSteps;
using crash::WriteBytes;

// One archive and the store in steps under way in it, as the program holds them.
struct TSteppedArchive {
  TTempDir Folder{"stepped"};
  std::unique_ptr<TClientDataSet> DataSet;
  TPendingStore Pending;

  TSteppedArchive() { PrepareArchive(DataSet, Folder.Path()); }
  fs::path Archive() const { return Folder.Path() / ArchiveFileName; }

  TStoreFailures Store(const TBatch& Batch) {
    std::vector<std::unique_ptr<TExclusiveFile>> Held;
    for (const auto& [Name, Contents] : Batch) {
      WriteBytes(Folder.Path() / Name, Contents);
      Held.push_back(TExclusiveFile::TryOpen(Folder.Path() / Name));
    }
    return StoreTextFiles(*DataSet, std::move(Held), &Pending);
  }
  std::optional<TStoreFailures> Continue(bool Abandon = false) {
    return ContinueStore(*DataSet, Pending, Abandon);
  }
  // Steps until the store in steps ends; its answer.
  TStoreFailures Finish() {
    for (int Guard = 0; Guard < 1000; ++Guard)
      if (auto Answer = Continue()) return *Answer;
    ADD_FAILURE() << "the store in steps never ends";
    return {};
  }
  std::string Key(const std::string& Name) const { return ArchiveKey(Folder.Path() / Name); }
};

std::string LargeContents() {
  std::string Bytes(50000, 'L');
  for (std::size_t I = 0; I < Bytes.size(); I += 1009) Bytes[I] = static_cast<char>('a' + I % 26);
  return Bytes;
}

bool StillStored(const TStoreFailures& Answer) {
  return Answer.size() == 1 && !Answer.front().second;
}

struct TCase {
  const char* Name;
  // What happens while big.txt is stored in steps, with its answer checked by the case; then
  // which records the archive holds (key name to contents) and whether big.txt stayed.
  std::function<void(TSteppedArchive&)> Meanwhile;
  std::map<std::string, std::string> Holds;
  bool LargeStays;
};

TEST(SteppedStore, SmallStoresGoIntoTheGapAndTheArchiveLoadsAndVerifiesClean) {
  const TSmallSteps Small;
  const std::string Large = LargeContents();
  const std::string Five(5000, 'f'), Wide(20000, 'w');
  const std::vector<TCase> Cases = {
      {"two small stores between its steps, one of them a replacement",
       [&](TSteppedArchive& A) {
         EXPECT_TRUE(A.Store({{"a.txt", Five}}).empty());
         EXPECT_EQ(A.Continue(), std::nullopt) << "the contents take several steps";
         EXPECT_TRUE(A.Store({{"keep.txt", "kept again"}}).empty());
         EXPECT_TRUE(A.Finish().empty());
       },
       {{"big.txt", Large}, {"a.txt", Five}, {"keep.txt", "kept again"}},
       false},
      {"a batch that may not fit the gap: the large record is finished first",
       [&](TSteppedArchive& A) {
         EXPECT_TRUE(A.Store({{"wide.txt", Wide}}).empty());
         EXPECT_FALSE(A.DataSet->Stepping()) << "finished within that store";
         EXPECT_TRUE(A.Finish().empty());
       },
       {{"big.txt", Large}, {"wide.txt", Wide}, {"keep.txt", "k"}},
       false},
      {"closing meanwhile: it ends uncommitted and its file stays",
       [&](TSteppedArchive& A) {
         EXPECT_TRUE(A.Store({{"a.txt", Five}}).empty());
         const auto Size = fs::file_size(A.Archive());
         EXPECT_EQ(A.Continue(true), TStoreFailures{});
         EXPECT_LT(fs::file_size(A.Archive()), Size) << "its bytes are cut off";
         EXPECT_EQ(A.Continue(), TStoreFailures{});
       },
       {{"big.txt", "old"}, {"a.txt", Five}, {"keep.txt", "k"}},
       true},
      {"a store into the gap that fails: nothing committed is lost, the large file stays",
       [&](TSteppedArchive& A) {
         TFault Fault;
         Fault.Call = TSyscall::Write;
         Fault.PathFilter = ArchiveFileName;
         ClearFaults();
         InjectFault(Fault);
         EXPECT_THROW(A.Store({{"a.txt", Five}}), Exception);
         ClearFaults();
         const auto Answer = A.Continue();
         ASSERT_TRUE(Answer && Answer->size() == 1 && Answer->front().second);
         EXPECT_EQ(Answer->front().first.filename(), "big.txt");
         EXPECT_TRUE(A.Store({{"b.txt", "b"}}).empty()) << "the next store works";
       },
       {{"big.txt", "old"}, {"b.txt", "b"}, {"keep.txt", "k"}},
       true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSteppedArchive A;
    ASSERT_TRUE(A.Store({{"big.txt", "old"}, {"keep.txt", "k"}}).empty());
    ASSERT_TRUE(StillStored(A.Store({{"big.txt", Large}}))) << "a large file goes in steps";
    ASSERT_TRUE(A.DataSet->Stepping());
    Case.Meanwhile(A);
    ClearFaults();
    EXPECT_EQ(fs::exists(A.Folder.Path() / "big.txt"), Case.LargeStays);
    std::string Refused;
    const auto Held = Load(A.Archive(), Refused);
    ASSERT_EQ(Refused, "");
    std::map<std::string, std::string> Expected;
    for (const auto& [Name, Contents] : Case.Holds) Expected[A.Key(Name)] = Contents;
    EXPECT_EQ(Held, Expected);
    TClientDataSet Reread;
    Reread.FileName = A.Archive();
    Reread.Open();
    EXPECT_EQ(Reread.TornTail(), nullptr) << "nothing is left past the last commit";
    Reread.Close();
    const TRun Verify = Holdtext(A.Folder.Path(), {"verify", PathBytes(A.Archive())});
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Err;
  }
}

// Where names differ in case, another exact name may take the key while the large file is
// stored: it then fails alone at its commit, and stays.
TEST(SteppedStore, AKeyTakenMeanwhileByAnotherExactNameLeavesTheLargeFile) {
  if (!NamesDifferInCase) GTEST_SKIP() << "names do not differ in case here";
  const TSmallSteps Small;
  TSteppedArchive A;
  ASSERT_TRUE(StillStored(A.Store({{"big.txt", LargeContents()}})));
  EXPECT_TRUE(A.Store({{"BIG.txt", "upper"}}).empty());
  const TStoreFailures Answer = A.Finish();
  ASSERT_EQ(Answer.size(), 1u);
  EXPECT_EQ(Answer.front().first.filename(), "big.txt");
  EXPECT_TRUE(fs::exists(A.Folder.Path() / "big.txt"));
  std::string Refused;
  const auto Held = Load(A.Archive(), Refused);
  ASSERT_EQ(Refused, "");
  EXPECT_EQ(Held, (std::map<std::string, std::string>{{A.Key("big.txt"), "upper"}}));
  EXPECT_EQ(Holdtext(A.Folder.Path(), {"verify", PathBytes(A.Archive())}).ExitCode, 0);
}

// What a store in steps still has to write is known at every step, for the room the worker
// weighs: the whole file at first, less each step's contents, nothing once it is committed.
TEST(SteppedStore, WhatItStillHasToWriteShrinksWithEachStepToNothing) {
  const TSmallSteps Small;
  TSteppedArchive A;
  const std::string Large = LargeContents();
  EXPECT_EQ(A.DataSet->StepsLeft(), 0u) << "none under way";
  ASSERT_TRUE(StillStored(A.Store({{"big.txt", Large}})));
  std::uint64_t Left = A.DataSet->StepsLeft();
  EXPECT_LT(Left, Large.size()) << "its first step is written";
  EXPECT_GT(Left, 0u);
  for (int Guard = 0; Guard < 1000 && A.DataSet->Stepping(); ++Guard) {
    if (A.Continue()) break;
    EXPECT_LT(A.DataSet->StepsLeft(), Left) << "each step writes some";
    Left = A.DataSet->StepsLeft();
  }
  EXPECT_FALSE(A.DataSet->Stepping());
  EXPECT_EQ(A.DataSet->StepsLeft(), 0u) << "committed";
}

}  // namespace

}  // namespace fp
