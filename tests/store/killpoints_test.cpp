// Two interrupted saves: the real store stopped before its k-th write, then the next store
// stopped before its j-th, for every k and j. From the first write that fails on, every write
// fails, as for a process killed at that instant (the page cache keeps what was written before).
// Every state must load, hold every record whose store returned, and take the next store.

#include <gtest/gtest.h>

#include <string>

#include "platform/faults.h"
#include "tests/format/formatbytes.h"
#include "tests/store/crashstates.h"

namespace fp {

namespace {

using namespace crash;

struct TWorkload {
  const char* Name;
  // Makes the archive in Folder that the two stores start from.
  std::function<void(const fs::path& Folder)> Base;
  TBatch First, Second;
};

std::string Big(char Fill) {
  std::string Bytes((3u << 20) / 2, Fill);  // 1.5 MiB: contents in two pieces, head last
  Bytes[12345] = 'x';
  return Bytes;
}

std::vector<TWorkload> Workloads() {
  const std::string Compacted(400u << 10, 'n');
  return {
      {"new keys",
       [](const fs::path& Folder) {
         Store(Folder, {{"one.txt", "one"}});
       },
       {{"a.txt", "alpha"}, {"b.txt", "beta"}},
       {{"c.txt", "gamma"}}},
      // Another large record keeps the dead space of two replacements from compacting; each
      // replaced frame's erase punches a hole, and the hole's call is one of the writes stopped.
      {"a record over 1 MiB replaced twice",
       [](const fs::path& Folder) {
         Store(Folder, {{"big.txt", Big('a')}, {"keep.txt", std::string(2u << 20, 'k')}});
       },
       {{"big.txt", Big('b')}},
       {{"big.txt", Big('c')}, {"small.txt", "small"}}},
      // Three versions of 400 KiB leave dead space that the fourth store compacts.
      {"a compaction",
       [Compacted](const fs::path& Folder) {
         for (const char Version : {'1', '2', '3'}) Store(Folder, {{"n.txt", Version + Compacted}});
       },
       {{"n.txt", "4" + Compacted}},
       {{"n.txt", "5" + Compacted}, {"m.txt", "m"}}},
      {"a version 1 archive converted",
       [](const fs::path& Folder) {
         const std::string Key = ArchiveKey(Folder / "old.txt");
         WriteBytes(ArchiveIn(Folder), ArchiveHeader().U64(1).Value(Key).Value("old").Sealed());
       },
       {{"a.txt", "alpha"}, {"old.txt", "new"}},
       {{"b.txt", "beta"}}},
  };
}

// Runs Batch with every write from the Nth on failing; answers whether the store returned and
// sets Stopped when the fault struck.
bool StoreStopped(const fs::path& Folder, const TBatch& Batch, int Nth, bool& Stopped) {
  FailWritesFrom(Nth);
  const bool Returned = Store(Folder, Batch);
  Stopped = CallCount(TSyscall::Write) >= Nth;
  ClearFaults();
  return Returned;
}

TEST(KillPoints, EveryStateTwoInterruptedStoresLeaveLoadsAndHoldsEveryReturnedStore) {
  // A killed process loses nothing its page cache holds, so the flushes play no part here.
  const TNoFlushes Unflushed;
  int States = 0;
  for (const TWorkload& Workload : Workloads()) {
    SCOPED_TRACE(Workload.Name);
    // Keys are whole paths, so every state is played in the same folder, the base archive
    // put back each time.
    TTempDir Folder("kill"), Saved("killbase");
    Workload.Base(Folder.Path());
    fs::copy_file(ArchiveIn(Folder.Path()), Saved.Path() / "base");
    std::string Refused;
    const auto Base = Load(ArchiveIn(Folder.Path()), Refused);
    ASSERT_EQ(Refused, "");
    bool FirstStopped = true;
    for (int K = 1; FirstStopped; ++K) {
      bool SecondStopped = true;
      for (int J = 1; SecondStopped; ++J) {
        SCOPED_TRACE("first store stopped before write " + std::to_string(K) +
                     ", the second before write " + std::to_string(J));
        for (const auto& Entry : fs::directory_iterator(Folder.Path())) fs::remove(Entry.path());
        fs::copy_file(Saved.Path() / "base", ArchiveIn(Folder.Path()));
        THistory History{Base, {}};
        History.Stores.push_back({Workload.First, false});
        History.Stores.back().second = StoreStopped(Folder.Path(), Workload.First, K, FirstStopped);
        History.Stores.push_back({Workload.Second, false});
        History.Stores.back().second =
            StoreStopped(Folder.Path(), Workload.Second, J, SecondStopped);
        if (!CheckStateAndGoOn(Folder.Path(), History, States)) return;
      }
    }
  }
  RecordProperty("States", States);
  EXPECT_GT(States, 40);
}

// A store in steps with two stores into its gap, run as the program runs them, stopped before
// each of its writes (every later write failing too, as for a process killed then): every state
// loads, never damaged, holds every record whose store ended, and takes the next store.
TEST(KillPoints, EveryStateAStoreInStepsWithStoresInItsGapLeavesLoads) {
  const TNoFlushes Unflushed;
  const TSmallSteps Small;
  const TSteppedWorkload Work = SteppedWorkload();
  TTempDir Folder("killsteps"), Saved("killstepsbase");
  ASSERT_TRUE(Store(Folder.Path(), Work.Base));
  fs::copy_file(ArchiveIn(Folder.Path()), Saved.Path() / "base");
  std::string Refused;
  const auto Base = Load(ArchiveIn(Folder.Path()), Refused);
  ASSERT_EQ(Refused, "");
  int States = 0;
  bool Stopped = true;
  for (int K = 1; Stopped; ++K) {
    SCOPED_TRACE("stopped before write " + std::to_string(K));
    for (const auto& Entry : fs::directory_iterator(Folder.Path())) fs::remove(Entry.path());
    fs::copy_file(Saved.Path() / "base", ArchiveIn(Folder.Path()));
    FailWritesFrom(K);
    const auto Returned = StoreInSteps(Folder.Path(), Work.Large, Work.First, Work.Second);
    Stopped = CallCount(TSyscall::Write) >= K;
    ClearFaults();
    // Unstopped, every store ended stored.
    if (!Stopped) {
      EXPECT_TRUE(Returned[0] && Returned[1] && Returned[2]);
    }
    const THistory History{
        Base, {{Work.First, Returned[0]}, {Work.Second, Returned[1]}, {Work.Large, Returned[2]}}};
    if (!CheckStateAndGoOn(Folder.Path(), History, States)) return;
  }
  RecordProperty("States", States);
  EXPECT_GT(States, 10);
}

}  // namespace

}  // namespace fp
