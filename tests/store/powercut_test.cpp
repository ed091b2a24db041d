// Power cuts: the store engine's file is replaced by one that records every write, cut and
// flush, and the states a power cut could leave are built from the record under a model of ext4
// data=ordered: a file is durable as of its last flush, plus any subset of the writes after it,
// whole calls or 4 KiB blocks of them (what the disk did not get reads as zeros, or is not in
// the file). Every state must load, hold every record of each store that returned (so miss no
// text file that store deleted), and take the next store. Whole rewrites (temporary file,
// flush, rename) are not played here: the rename comes only after their flush.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "store/storefile.h"
#include "tests/store/crashstates.h"

namespace {

using namespace crash;

constexpr std::uint64_t Block = 4096;

struct TOp {
  enum TKind { Write, Cut, Flush } Kind;
  std::uint64_t Offset = 0;  // a cut's length
  std::string Bytes;
};

// Forwards every call to the real file and records what changes the disk.
class TRecordingFile : public TStoreFile {
 public:
  TRecordingFile(std::unique_ptr<TStoreFile> Real, std::vector<TOp>& Ops)
      : real_(std::move(Real)), ops_(Ops) {}
  std::uint64_t Size() const override { return real_->Size(); }
  std::string Identity() const override { return real_->Identity(); }
  void ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) override {
    real_->ReadAt(Offset, Data, Size);
  }
  void WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) override {
    real_->WriteAt(Offset, Data, Size);
    ops_.push_back({TOp::Write, Offset, std::string(static_cast<const char*>(Data), Size)});
  }
  void Cut(std::uint64_t Size) override {
    real_->Cut(Size);
    ops_.push_back({TOp::Cut, Size, {}});
  }
  void Flush() override {
    real_->Flush();
    ops_.push_back({TOp::Flush, 0, {}});
  }

 private:
  std::unique_ptr<TStoreFile> real_;
  std::vector<TOp>& ops_;
};

// Puts Op on Image; for a write, only the parts in the blocks Keeps answers true for.
void Apply(std::string& Image, const TOp& Op,
           const std::function<bool(std::uint64_t)>& Keeps = nullptr) {
  if (Op.Kind == TOp::Cut) {
    Image.resize(static_cast<std::size_t>(Op.Offset));
    return;
  }
  if (Op.Kind != TOp::Write) return;
  const std::uint64_t End = Op.Offset + Op.Bytes.size();
  for (std::uint64_t At = Op.Offset; At < End;) {
    const std::uint64_t Next = std::min(End, (At / Block + 1) * Block);
    if (!Keeps || Keeps(At / Block)) {
      if (Image.size() < Next) Image.resize(static_cast<std::size_t>(Next));
      std::copy(Op.Bytes.begin() + static_cast<std::ptrdiff_t>(At - Op.Offset),
                Op.Bytes.begin() + static_cast<std::ptrdiff_t>(Next - Op.Offset),
                Image.begin() + static_cast<std::ptrdiff_t>(At));
    }
    At = Next;
  }
}

std::vector<std::uint64_t> BlocksOf(const TOp& Op) {
  std::vector<std::uint64_t> Blocks;
  if (Op.Kind != TOp::Write || Op.Bytes.empty()) return Blocks;
  for (std::uint64_t B = Op.Offset / Block; B <= (Op.Offset + Op.Bytes.size() - 1) / Block; ++B)
    Blocks.push_back(B);
  return Blocks;
}

// The disk states of a cut after the first Count ops: the durable image, then which of the ops
// since the last flush reached the disk, whole or by blocks. Bounded: every subset of whole ops
// when there are few; otherwise none, all, each one alone and all but each one; and, for each
// write, its first, middle and last block missing while all else came, or alone. A block is a
// page of the file's cache, which reaches the disk with every write into it up to the moment of
// its write-back: so a block missing from one write is missing from every later one too, and a
// block alone holds what each write before it put there.
std::vector<std::string> StatesAt(const std::string& Start, const std::vector<TOp>& Ops,
                                  std::size_t Count) {
  std::string Durable = Start;
  std::size_t First = 0;
  for (std::size_t I = 0; I < Count; ++I)
    if (Ops[I].Kind == TOp::Flush) First = I + 1;
  for (std::size_t I = 0; I < First; ++I) Apply(Durable, Ops[I]);
  std::vector<std::size_t> Pending;
  for (std::size_t I = First; I < Count; ++I)
    if (Ops[I].Kind != TOp::Flush) Pending.push_back(I);
  const std::size_t N = Pending.size();
  std::vector<std::string> States;
  // Each pending op put whole or not at all, by Whole.
  const auto Whole = [&](const std::vector<bool>& Put) {
    std::string Image = Durable;
    for (std::size_t P = 0; P < N; ++P)
      if (Put[P]) Apply(Image, Ops[Pending[P]]);
    States.push_back(std::move(Image));
  };
  if (N <= 4) {
    for (std::size_t Mask = 0; Mask < (std::size_t{1} << N); ++Mask) {
      std::vector<bool> Put(N);
      for (std::size_t P = 0; P < N; ++P) Put[P] = Mask & (std::size_t{1} << P);
      Whole(Put);
    }
  } else {
    Whole(std::vector<bool>(N, false));
    Whole(std::vector<bool>(N, true));
    for (std::size_t P = 0; P < N; ++P) {
      std::vector<bool> Alone(N, false), AllBut(N, true);
      Alone[P] = true;
      AllBut[P] = false;
      Whole(Alone);
      Whole(AllBut);
    }
  }
  for (std::size_t P = 0; P < N; ++P) {
    const std::vector<std::uint64_t> Blocks = BlocksOf(Ops[Pending[P]]);
    if (Blocks.size() < 2) continue;
    for (const std::uint64_t Chosen : {Blocks.front(), Blocks[Blocks.size() / 2], Blocks.back()}) {
      std::string Missing = Durable, Alone = Durable;
      for (std::size_t Q = 0; Q < N; ++Q) {
        Apply(Missing, Ops[Pending[Q]], [&](std::uint64_t B) { return Q < P || B != Chosen; });
        if (Q <= P) Apply(Alone, Ops[Pending[Q]], [&](std::uint64_t B) { return B == Chosen; });
      }
      States.push_back(std::move(Missing));
      States.push_back(std::move(Alone));
    }
  }
  return States;
}

struct TWorkload {
  const char* Name;
  TBatch Base;  // stored before the recording begins, so durable
  std::vector<TBatch> Stores;
};

TEST(PowerCuts, EveryStateACutCanLeaveLoadsHoldsEveryReturnedStoreAndGoesOn) {
  const std::string Big((std::size_t{1} << 20) + 5000, 'b');
  const std::vector<TWorkload> Workloads = {
      {"new keys",
       {},
       {{{"a.txt", "alpha"}},
        {{"b.txt", "beta"}, {"c.txt", "gamma"}},
        {{"d.txt", std::string(9000, 'd')}}}},
      // Another record keeps the dead space of two replacements from compacting.
      {"a record over 1 MiB replaced twice",
       {{"big.txt", "1" + Big}, {"keep.txt", std::string(64u << 10, 'k')}},
       {{{"big.txt", "2" + Big}}, {{"big.txt", "3" + Big}, {"small.txt", "small"}}}},
  };
  int Played = 0;
  for (const TWorkload& Workload : Workloads) {
    SCOPED_TRACE(Workload.Name);
    TTempDir Folder("powercut");
    if (!Workload.Base.empty())
      ASSERT_TRUE(Store(Folder.Path(), Workload.Base));
    else {
      std::unique_ptr<TClientDataSet> Empty;
      PrepareArchive(Empty, Folder.Path());
    }
    std::string Refused;
    const auto Base = Load(ArchiveIn(Folder.Path()), Refused);
    ASSERT_EQ(Refused, "");
    const std::string Start = ReadBytes(ArchiveIn(Folder.Path()));
    // The stores, recorded: where each began and returned in the record.
    std::vector<TOp> Ops;
    std::vector<std::pair<std::size_t, std::size_t>> Spans;
    WrapStoreFiles([&Ops](std::unique_ptr<TStoreFile> Real) {
      return std::make_unique<TRecordingFile>(std::move(Real), Ops);
    });
    for (const TBatch& Batch : Workload.Stores) {
      const std::size_t Began = Ops.size();
      EXPECT_TRUE(Store(Folder.Path(), Batch));
      Spans.push_back({Began, Ops.size()});
    }
    WrapStoreFiles({});
    ASSERT_FALSE(HasFailure());
    // The states are played by the test itself: the stores on them need not flush.
    const TNoFlushes Unflushed;
    for (std::size_t Count = 0; Count <= Ops.size(); ++Count) {
      const std::vector<std::string> States = StatesAt(Start, Ops, Count);
      for (std::size_t S = 0; S < States.size(); ++S) {
        SCOPED_TRACE("cut after " + std::to_string(Count) + " of " + std::to_string(Ops.size()) +
                     " calls, state " + std::to_string(S));
        // The folder as the cut leaves it: the text files of the stores under way still there.
        THistory History{Base, {}};
        for (std::size_t I = 0; I < Workload.Stores.size(); ++I) {
          if (Spans[I].first >= Count) break;
          History.Stores.push_back({Workload.Stores[I], Spans[I].second <= Count});
        }
        LayOutCut(Folder.Path(), States[S], History);
        if (!CheckStateAndGoOn(Folder.Path(), History, Played)) return;
      }
    }
  }
  RecordProperty("States", Played);
  EXPECT_GT(Played, 100);
}

// A store in steps with two stores into its gap and its commit, recorded as the program runs
// them: every state a power cut can leave after each call loads, never damaged, holds every
// record whose store ended, and takes the next store. Each small store's record spans disk
// blocks, so that a cut can keep its commit and lose a block of the record, with the gap and
// the stepped contents after it.
TEST(PowerCuts, EveryStateAStoreInStepsWithStoresInItsGapLeavesLoads) {
  const TSmallSteps Small;
  const TSteppedWorkload Work = SteppedWorkload();
  TTempDir Folder("powersteps");
  ASSERT_TRUE(Store(Folder.Path(), Work.Base));
  std::string Refused;
  const auto Base = Load(ArchiveIn(Folder.Path()), Refused);
  ASSERT_EQ(Refused, "");
  const std::string Start = ReadBytes(ArchiveIn(Folder.Path()));
  std::vector<TOp> Ops;
  // Where each store (First, Second, Large) began and ended in the record.
  std::array<std::pair<std::size_t, std::size_t>, 3> Spans{};
  WrapStoreFiles([&Ops](std::unique_ptr<TStoreFile> Real) {
    return std::make_unique<TRecordingFile>(std::move(Real), Ops);
  });
  const auto Returned = StoreInSteps(
      Folder.Path(), Work.Large, Work.First, Work.Second,
      [&](std::size_t I, bool Ended) { (Ended ? Spans[I].second : Spans[I].first) = Ops.size(); });
  WrapStoreFiles({});
  ASSERT_TRUE(Returned[0] && Returned[1] && Returned[2]);
  const std::array<const TBatch*, 3> Batches{&Work.First, &Work.Second, &Work.Large};
  const TNoFlushes Unflushed;
  int Played = 0;
  for (std::size_t Count = 0; Count <= Ops.size(); ++Count) {
    const std::vector<std::string> States = StatesAt(Start, Ops, Count);
    for (std::size_t S = 0; S < States.size(); ++S) {
      SCOPED_TRACE("cut after " + std::to_string(Count) + " of " + std::to_string(Ops.size()) +
                   " calls, state " + std::to_string(S));
      THistory History{Base, {}};
      for (std::size_t I = 0; I < Batches.size(); ++I)
        if (Spans[I].first < Count || I == 2)
          History.Stores.push_back({*Batches[I], Spans[I].second <= Count});
      LayOutCut(Folder.Path(), States[S], History);
      if (!CheckStateAndGoOn(Folder.Path(), History, Played)) return;
    }
  }
  RecordProperty("States", Played);
  EXPECT_GT(Played, 50);
}

}  // namespace
