// A compaction in steps: a large archive with churn of small records is compacted a slice at a
// time between the stores, none of which writes more than a slice; the crash tables play it
// stopped before each write, and cut by power after each call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/report.h"
#include "store/steppedcompaction.h"
#include "tests/store/crashstates.h"

namespace {

using namespace crash;

// Sizes small enough for a test: over 64 KiB of live records a compaction goes in steps of at
// least 16 KiB. While it lives.
class TSmallCompaction {
 public:
  TSmallCompaction() : saved_(CompactionSizes()) { CompactionSizes() = {64u << 10, 16u << 10}; }
  ~TSmallCompaction() { CompactionSizes() = saved_; }
  TSmallCompaction(const TSmallCompaction&) = delete;
  TSmallCompaction& operator=(const TSmallCompaction&) = delete;

 private:
  TCompactionSizes saved_;
};

// Reports shown while it lives are kept instead.
class TKeptReports {
 public:
  TKeptReports()
      : saved_(SetExceptionReporter([this](const std::string& Text) { Kept.push_back(Text); })) {}
  ~TKeptReports() { SetExceptionReporter(saved_); }
  TKeptReports(const TKeptReports&) = delete;
  TKeptReports& operator=(const TKeptReports&) = delete;
  std::vector<std::string> Kept;

 private:
  TExceptionReporter saved_;
};

// 40 records of 4 KiB: 160 KiB live, well over the threshold, in records a whole rewrite copies
// one write each.
TBatch Base() {
  TBatch Batch;
  for (int I = 0; I < 40; ++I)
    Batch.push_back({"b" + std::to_string(I) + ".txt", std::string(4000, char('a' + I % 26))});
  return Batch;
}

// The Ith store of the churn: one of three records of 100 KiB replaced.
TBatch Churn(int I) {
  return {{"c" + std::to_string(I % 3) + ".txt",
           std::to_string(I) + std::string(100000, char('A' + I % 26))}};
}

// One dataset over the archive in Folder, storing one hand-off at a time, as the program does.
class TSession {
 public:
  explicit TSession(const fs::path& Folder) : folder_(Folder) { PrepareArchive(data_, Folder); }
  // Answers whether every file of Batch was stored; an error of the archive is not.
  bool Store(const TBatch& Batch) {
    std::vector<std::unique_ptr<TExclusiveFile>> Held;
    for (const auto& [Name, Contents] : Batch) {
      WriteBytes(folder_ / Name, Contents);
      auto File = TExclusiveFile::TryOpen(folder_ / Name);
      if (!File) return false;
      Held.push_back(std::move(File));
    }
    try {
      return StoreTextFiles(*data_, std::move(Held)).empty();
    } catch (const Exception&) {
      return false;
    }
  }
  TClientDataSet& Data() { return *data_; }

 private:
  fs::path folder_;
  std::unique_ptr<TClientDataSet> data_;
};

std::size_t EntriesIn(const fs::path& Folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(Folder), fs::directory_iterator()));
}

// The churn from the base until its compaction has begun and ended: no store of it writes more
// than a slice, where a whole rewrite of the base writes every record; every record holds its
// newest contents, and no temporary file is left.
TEST(SteppedCompaction, NoStoreOfALargeArchiveWritesMoreThanASliceWhileItCompacts) {
  const TSmallCompaction Small;
  const TKeptReports Reports;
  TTempDir Folder("stepcompact");
  TSession Session(Folder.Path());
  ASSERT_TRUE(Session.Store(Base()));
  int MostWrites = 0, CompactingStores = 0, Compactions = 0;
  std::uint64_t Largest = 0;
  std::map<std::string, std::string> Newest;
  for (const auto& [Name, Contents] : Base()) Newest[ArchiveKey(Folder.Path() / Name)] = Contents;
  for (int I = 0; I < 60; ++I) {
    SCOPED_TRACE("store " + std::to_string(I));
    const bool Before = Session.Data().Compacting();
    ClearFaults();
    ASSERT_TRUE(Session.Store(Churn(I)));
    MostWrites = std::max(MostWrites, CallCount(TSyscall::Write));
    const bool After = Session.Data().Compacting();
    CompactingStores += After;
    Compactions += Before && !After;
    for (const auto& [Name, Contents] : Churn(I)) Newest[ArchiveKey(Folder.Path() / Name)] = Contents;
    Largest = std::max<std::uint64_t>(Largest, fs::file_size(ArchiveIn(Folder.Path())));
  }
  EXPECT_GE(Compactions, 2);
  // Each compaction took more than one store: it went in steps.
  EXPECT_GT(CompactingStores, Compactions);
  // A store writes its record, its commit and an erase (a hole), and a slice of about 200 KiB
  // in one write and its commit; the whole rewrite of the base wrote each of its 40 records.
  EXPECT_LE(MostWrites, 8);
  EXPECT_TRUE(Reports.Kept.empty()) << Reports.Kept.front();
  EXPECT_LT(fs::file_size(ArchiveIn(Folder.Path())), Largest);
  // Only the archive and the churn's last files' names are gone: the folder holds the archive.
  EXPECT_EQ(EntriesIn(Folder.Path()), 1u);
  std::string Refused;
  EXPECT_EQ(Load(ArchiveIn(Folder.Path()), Refused), Newest);
  EXPECT_EQ(Refused, "");
}

// A compaction ended before its copy is whole leaves no temporary file and loses nothing: the
// dataset destroyed (the program closing) or the file rewritten whole.
TEST(SteppedCompaction, AnEndedCompactionLeavesOnlyTheArchive) {
  const TSmallCompaction Small;
  for (const bool Destroyed : {true, false}) {
    SCOPED_TRACE(Destroyed ? "the dataset destroyed" : "the file rewritten whole");
    TTempDir Folder("stepcompactend");
    auto Session = std::make_unique<TSession>(Folder.Path());
    ASSERT_TRUE(Session->Store(Base()));
    int I = 0;
    while (!Session->Data().Compacting() && I < 60) ASSERT_TRUE(Session->Store(Churn(I++)));
    ASSERT_TRUE(Session->Data().Compacting());
    EXPECT_EQ(EntriesIn(Folder.Path()), 2u) << "the archive and the copy's temporary file";
    if (Destroyed) {
      Session.reset();
    } else {
      Session->Data().Open();
      Session->Data().SaveToFile();
      Session->Data().Close();
      EXPECT_FALSE(Session->Data().Compacting());
    }
    EXPECT_EQ(EntriesIn(Folder.Path()), 1u);
    std::string Refused;
    EXPECT_EQ(Load(ArchiveIn(Folder.Path()), Refused).size(), 43u);
    EXPECT_EQ(Refused, "");
  }
}

}  // namespace
