// A compaction in steps: a large archive with churn of small records is compacted a slice at a
// time between the stores, none of which writes more than a slice; the crash tables play it
// stopped before each write, and cut by power after each call.

#include "store/steppedcompaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/report.h"
#include "tests/store/crashstates.h"
#include "tests/store/recordingfile.h"

namespace fp {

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

// 40 records of 4 KiB, which a whole rewrite copies a write each, and one of 500 KiB, larger
// than any step copies: 660 KiB live, well over the threshold.
TBatch Base() {
  TBatch Batch;
  for (int I = 0; I < 40; ++I)
    Batch.push_back({"b" + std::to_string(I) + ".txt", std::string(4000, char('a' + I % 26))});
  Batch.push_back({"large.txt", std::string(500000, 'L')});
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
    for (const auto& [Name, Contents] : Churn(I))
      Newest[ArchiveKey(Folder.Path() / Name)] = Contents;
    Largest = std::max<std::uint64_t>(Largest, fs::file_size(ArchiveIn(Folder.Path())));
  }
  EXPECT_GE(Compactions, 2);
  // Each compaction took more than one store: it went in steps.
  EXPECT_GT(CompactingStores, Compactions);
  // A store writes its record, its commit and an erase (a hole), a slice of about 200 KiB in
  // one write and its commit, and cuts a slice off the file the last copy replaced; the whole
  // rewrite of the base wrote each of its 41 records.
  EXPECT_LE(MostWrites, 10);
  EXPECT_TRUE(Reports.Kept.empty()) << Reports.Kept.front();
  EXPECT_LT(fs::file_size(ArchiveIn(Folder.Path())), Largest);
  // Only the archive and the churn's last files' names are gone: the folder holds the archive.
  EXPECT_EQ(EntriesIn(Folder.Path()), 1u);
  std::string Refused;
  EXPECT_EQ(Load(ArchiveIn(Folder.Path()), Refused), Newest);
  EXPECT_EQ(Refused, "");
}

// A compaction ended before its copy is whole leaves no temporary file and loses nothing: the
// dataset destroyed (the program closing), the file rewritten whole, or the record being
// copied in pieces (larger than a step) replaced meanwhile, whose copy is then no frame. A
// later store begins it again, and it ends.
TEST(SteppedCompaction, AnEndedCompactionLeavesOnlyTheArchive) {
  const TSmallCompaction Small;
  const TKeptReports Reports;
  enum TEnd { Destroyed, Rewritten, Replaced };
  for (const TEnd End : {Destroyed, Rewritten, Replaced}) {
    SCOPED_TRACE(End == Destroyed   ? "the dataset destroyed"
                 : End == Rewritten ? "the file rewritten whole"
                                    : "the record copied in pieces replaced");
    TTempDir Folder("stepcompactend");
    auto Session = std::make_unique<TSession>(Folder.Path());
    ASSERT_TRUE(Session->Store(Base()));
    int I = 0;
    while (!Session->Data().Compacting() && I < 60) ASSERT_TRUE(Session->Store(Churn(I++)));
    ASSERT_TRUE(Session->Data().Compacting());
    EXPECT_EQ(EntriesIn(Folder.Path()), 2u) << "the archive and the copy's temporary file";
    const TBatch Large = {{"large.txt", std::string(500000, 'M')}};
    if (End == Destroyed) {
      Session.reset();
    } else if (End == Rewritten) {
      Session->Data().Open();
      Session->Data().SaveToFile();
      Session->Data().Close();
    } else {
      // The first step copied the small records and a slice of the large one.
      ASSERT_TRUE(Session->Store(Large));
    }
    if (Session) {
      EXPECT_FALSE(Session->Data().Compacting());
    }
    EXPECT_EQ(EntriesIn(Folder.Path()), 1u);
    if (End == Replaced) {
      int Stores = 0;
      for (bool Began = false; Stores < 60 && (!Began || Session->Data().Compacting()); ++Stores) {
        ASSERT_TRUE(Session->Store(Churn(I++)));
        Began = Began || Session->Data().Compacting();
      }
      EXPECT_LT(Stores, 60) << "no compaction began and ended again";
    }
    std::string Refused;
    const auto Held = Load(ArchiveIn(Folder.Path()), Refused);
    EXPECT_EQ(Refused, "");
    EXPECT_EQ(Held.size(), 44u);
    const auto Found = Held.find(ArchiveKey(Folder.Path() / "large.txt"));
    ASSERT_NE(Found, Held.end());
    EXPECT_EQ(Found->second[0], End == Replaced ? 'M' : 'L');
  }
  EXPECT_TRUE(Reports.Kept.empty()) << Reports.Kept.front();
}

// The churn that a table plays: the base stored, then the churn up to the store before the one
// that begins a compaction, saved in Saved as the base; answers the churn's first store to play.
int CompactionAhead(const fs::path& Folder, const fs::path& Saved) {
  TSession Session(Folder);
  EXPECT_TRUE(Session.Store(Base()));
  for (int I = 0; I < 60; ++I) {
    // Removed first: MinGW's copy_file does not overwrite.
    fs::remove(Saved);
    fs::copy_file(ArchiveIn(Folder), Saved);
    EXPECT_TRUE(Session.Store(Churn(I)));
    if (Session.Data().Compacting()) return I;
  }
  ADD_FAILURE() << "no compaction began";
  return 0;
}

// The stores a table plays from the base: the compaction begun, its steps, its end and one
// store after it.
constexpr int Played = 8;

void PutBack(const fs::path& Folder, const fs::path& Saved) {
  for (const auto& Entry : fs::directory_iterator(Folder)) fs::remove(Entry.path());
  fs::copy_file(Saved, ArchiveIn(Folder));
}

// The stores of a compaction in steps through one dataset, stopped before each write (the
// temporary file's included), every later write failing too, as for a process killed then:
// every state loads, holds every record whose store returned, and takes the next store.
TEST(SteppedCompaction, EveryStateAKilledCompactionInStepsLeavesLoads) {
  const TSmallCompaction Small;
  const TKeptReports Reports;
  const TNoFlushes Unflushed;
  TTempDir Folder("killcompact"), Saved("killcompactbase");
  const fs::path Base = Saved.Path() / "base";
  const int First = CompactionAhead(Folder.Path(), Base);
  PutBack(Folder.Path(), Base);
  std::string Refused;
  const auto Records = Load(ArchiveIn(Folder.Path()), Refused);
  ASSERT_EQ(Refused, "");
  int States = 0;
  bool Stopped = true;
  for (int K = 1; Stopped; ++K) {
    SCOPED_TRACE("stopped before write " + std::to_string(K));
    PutBack(Folder.Path(), Base);
    THistory History{Records, {}};
    FailWritesFrom(K);
    {
      TSession Session(Folder.Path());
      for (int I = First; I < First + Played; ++I)
        History.Stores.push_back({Churn(I), Session.Store(Churn(I))});
    }
    Stopped = CallCount(TSyscall::Write) >= K;
    ClearFaults();
    if (!Stopped) {
      for (const auto& [Batch, Returned] : History.Stores) EXPECT_TRUE(Returned);
    }
    if (!CheckStateAndGoOn(Folder.Path(), History, States)) return;
  }
  RecordProperty("States", States);
  EXPECT_GT(States, 15);
}

// The states a power cut leaves after the first Count ops: durable as of the last flush (or
// the new file put in place, which was flushed before its rename and the folder after it),
// with none of the writes since, all of them, each one alone, or all but each one.
std::vector<std::string> StatesAt(const std::string& Start, const std::vector<TOp>& Ops,
                                  std::size_t Count) {
  std::size_t First = 0;
  for (std::size_t I = 0; I < Count; ++I)
    if (Ops[I].Kind == TOp::Flush || Ops[I].Kind == TOp::Replace) First = I + 1;
  std::string Durable = Start;
  for (std::size_t I = 0; I < First; ++I) Apply(Durable, Ops[I]);
  std::vector<std::size_t> Pending;
  for (std::size_t I = First; I < Count; ++I) Pending.push_back(I);
  const auto With = [&](const std::function<bool(std::size_t)>& Put) {
    std::string Image = Durable;
    for (std::size_t P = 0; P < Pending.size(); ++P)
      if (Put(P)) Apply(Image, Ops[Pending[P]]);
    return Image;
  };
  std::vector<std::string> States = {Durable};
  if (Pending.empty()) return States;
  States.push_back(With([](std::size_t) { return true; }));
  if (Pending.size() > 1)
    for (std::size_t Q = 0; Q < Pending.size(); ++Q) {
      States.push_back(With([Q](std::size_t P) { return P == Q; }));
      States.push_back(With([Q](std::size_t P) { return P != Q; }));
    }
  return States;
}

// The stores of a compaction in steps through one dataset, recorded: every state a power cut
// can leave after each call loads, holds every record whose store returned, and takes the next
// store; so do the states after the new file took the archive's place, with the erase of the
// copies it superseded lost.
TEST(SteppedCompaction, EveryStateAPowerCutLeavesDuringACompactionInStepsLoads) {
  const TSmallCompaction Small;
  const TKeptReports Reports;
  TTempDir Folder("powercompact"), Saved("powercompactbase");
  const fs::path Base = Saved.Path() / "base";
  const int First = CompactionAhead(Folder.Path(), Base);
  PutBack(Folder.Path(), Base);
  std::string Refused;
  const auto Records = Load(ArchiveIn(Folder.Path()), Refused);
  ASSERT_EQ(Refused, "");
  const std::string Start = ReadBytes(Base);
  std::string Image = Start;
  std::vector<TOp> Ops;
  // Where each store began and returned in the record.
  std::vector<std::pair<std::size_t, std::size_t>> Spans;
  WrapStoreFiles([&Ops, &Image](std::unique_ptr<TStoreFile> Real) {
    // Another file than the one recorded: the compaction's, renamed into its place.
    std::string Now(static_cast<std::size_t>(Real->Size()), '\0');
    if (!Now.empty()) Real->ReadAt(0, Now.data(), Now.size());
    if (Now != Image) {
      Ops.push_back({TOp::Replace, 0, Now});
      Image = Now;
    }
    return std::make_unique<TRecordingFile>(std::move(Real), Ops,
                                            [&Ops, &Image] { Apply(Image, Ops.back()); });
  });
  {
    TSession Session(Folder.Path());
    for (int I = First; I < First + Played; ++I) {
      const std::size_t Began = Ops.size();
      EXPECT_TRUE(Session.Store(Churn(I)));
      Spans.push_back({Began, Ops.size()});
    }
  }
  WrapStoreFiles({});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(
      std::count_if(Ops.begin(), Ops.end(), [](const TOp& Op) { return Op.Kind == TOp::Replace; }),
      1);
  const TNoFlushes Unflushed;
  int States = 0;
  for (std::size_t Count = 0; Count <= Ops.size(); ++Count) {
    const std::vector<std::string> Cut = StatesAt(Start, Ops, Count);
    for (std::size_t S = 0; S < Cut.size(); ++S) {
      SCOPED_TRACE("cut after " + std::to_string(Count) + " of " + std::to_string(Ops.size()) +
                   " calls, state " + std::to_string(S));
      THistory History{Records, {}};
      for (int I = 0; I < Played; ++I) {
        const auto [Began, Ended] = Spans[static_cast<std::size_t>(I)];
        if (Began >= Count) break;
        History.Stores.push_back({Churn(First + I), Ended <= Count});
      }
      LayOutCut(Folder.Path(), Cut[S], History);
      if (!CheckStateAndGoOn(Folder.Path(), History, States)) return;
    }
  }
  RecordProperty("States", States);
  EXPECT_GT(States, 30);
}

}  // namespace

}  // namespace fp
