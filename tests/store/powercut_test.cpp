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
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "archive/SetAside.h"
#include "platform/faults.h"
#include "store/storefile.h"
#include "tests/store/crashstates.h"
#include "tests/store/recordingfile.h"

namespace fp {

namespace {

using namespace crash;

constexpr std::uint64_t Block = RecordedBlock;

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

// The folder in the crash. A power cut also undoes what no flush covered in the folder: the
// creates, renames and deletions since the last flush of the folder (or of its file system)
// are kept in order up to some point and lost after it, and a file whose bytes were never
// flushed keeps its name with none of them, or cut short (NTFS, xfs, ext4 data=writeback). The
// writer of the text files flushes nothing. The program's own calls are recorded through the
// fault seam, in order with the archive's writes.
struct TFolderEvent {
  enum TKind { Archive, Create, Rename, Delete, FlushData, FlushAll, FlushNames } Kind;
  std::string Name, To;
  std::size_t File = 0;  // Create: which file
};

class TFolderRecorder {
 public:
  explicit TFolderRecorder(fs::path Folder) : folder_(std::move(Folder)) {}
  ~TFolderRecorder() { ClearFaults(); }
  TFolderRecorder(const TFolderRecorder&) = delete;
  TFolderRecorder& operator=(const TFolderRecorder&) = delete;

  std::vector<TFolderEvent> Events;
  std::vector<std::string> Contents;  // of each file created
  std::vector<TOp> Ops;               // the archive's

  void Arm() {
    for (const TSyscall Call :
         {TSyscall::Rename, TSyscall::Delete, TSyscall::Flush, TSyscall::FlushFolder}) {
      TFault Watch;
      Watch.Call = Call;
      Watch.Lasting = true;
      Watch.Fails = false;
      Watch.Saw = [this, Call](const fs::path& Path, const fs::path& Other) {
        Saw(Call, Path, Other);
      };
      InjectFault(Watch);
    }
    WrapStoreFiles([this](std::unique_ptr<TStoreFile> Real) {
      return std::make_unique<TRecordingFile>(std::move(Real), Ops, [this] {
        Settle();
        Events.push_back({TFolderEvent::Archive, {}, {}, Ops.size() - 1});
      });
    });
  }
  void Disarm() {
    Settle();
    WrapStoreFiles({});
    ClearFaults();
  }
  // The writer makes Name with Bytes.
  void Create(const std::string& Name, const std::string& Bytes) {
    Settle();
    WriteBytes(folder_ / Name, Bytes);
    Events.push_back({TFolderEvent::Create, Name, {}, Contents.size()});
    Contents.push_back(Bytes);
  }

 private:
  static bool Exists(const fs::path& Path) {
    std::error_code Error;
    return fs::symlink_status(Path, Error).type() != fs::file_type::not_found;
  }
  static bool Ours(const fs::path& Path) {
    const std::string Name = Path.filename().string();
    return !Name.empty() && Name.rfind(ArchiveFileName, 0) != 0;
  }
  void Saw(TSyscall Call, const fs::path& Path, const fs::path& Other) {
    Settle();
    if (Call == TSyscall::Rename && Ours(Path) && Ours(Other))
      pending_ = {TFolderEvent::Rename, Path.filename().string(), Other.filename().string(), 0};
    else if (Call == TSyscall::Rename)
      renamedArchive_ = true;
    else if (Call == TSyscall::Delete && Ours(Path))
      pending_ = {TFolderEvent::Delete, Path.filename().string(), {}, 0};
    else if (Call == TSyscall::FlushFolder)
      Events.push_back({TFolderEvent::FlushNames, {}, {}, 0});
    else if (Call == TSyscall::Flush && fs::is_directory(Path))
      Events.push_back({TFolderEvent::FlushAll, {}, {}, 0});
    else if (Call == TSyscall::Flush && Ours(Path))
      Events.push_back({TFolderEvent::FlushData, Path.filename().string(), {}, 0});
  }
  // A rename or deletion is seen before it is made, and kept once it was.
  void Settle() {
    if (!pending_) return;
    const TFolderEvent Op = *pending_;
    pending_.reset();
    const bool Done = Op.Kind == TFolderEvent::Rename
                          ? !Exists(folder_ / Op.Name) && Exists(folder_ / Op.To)
                          : !Exists(folder_ / Op.Name);
    if (Done) Events.push_back(Op);
  }

  const fs::path folder_;
  std::optional<TFolderEvent> pending_;

 public:
  bool renamedArchive_ = false;  // a whole rewrite, which the model does not cover
};

// What a cut leaves: the archive's bytes and the text files by name.
struct TFolderState {
  std::string Archive;
  std::map<std::string, std::string> Files;
  std::string What;  // for messages
};

// The folder states of a cut after the first Count events: every prefix of the name changes
// since the last flush that covered them; each file whose bytes no flush covered whole, empty
// or cut to half (all such files alike); with the archive's durable bytes or all of them, and,
// for the folder as the program left it, every state StatesAt gives.
std::vector<TFolderState> FolderStatesAt(const std::string& Start, const TFolderRecorder& Run,
                                         std::size_t Count) {
  std::size_t ArchiveCount = 0, DurableOps = 0;
  std::vector<std::size_t> Names;  // the name changes, as events
  std::size_t NamesDurable = 0;
  std::set<std::size_t> DataDurable;
  std::map<std::string, std::size_t> Live;
  for (std::size_t I = 0; I < Count; ++I) {
    const TFolderEvent& Event = Run.Events[I];
    switch (Event.Kind) {
      case TFolderEvent::Archive:
        ++ArchiveCount;
        if (Run.Ops[Event.File].Kind == TOp::Flush) DurableOps = ArchiveCount;
        break;
      case TFolderEvent::Create:
        Live[Event.Name] = Event.File;
        Names.push_back(I);
        break;
      case TFolderEvent::Rename:
        if (Live.contains(Event.Name)) {
          Live[Event.To] = Live[Event.Name];
          Live.erase(Event.Name);
        }
        Names.push_back(I);
        break;
      case TFolderEvent::Delete:
        Live.erase(Event.Name);
        Names.push_back(I);
        break;
      case TFolderEvent::FlushData:
        if (Live.contains(Event.Name)) DataDurable.insert(Live[Event.Name]);
        // NTFS: a file's flush forces the log, which holds every earlier change of names in
        // order (the Windows build, under Wine here).
        if (RunningUnderWine()) NamesDurable = Names.size();
        break;
      case TFolderEvent::FlushAll:
        for (const auto& [Name, File] : Live) DataDurable.insert(File);
        NamesDurable = Names.size();
        break;
      case TFolderEvent::FlushNames:
        NamesDurable = Names.size();
        break;
    }
  }
  std::string Durable = Start, All = Start;
  for (std::size_t I = 0, Seen = 0; Seen < ArchiveCount; ++I)
    if (Run.Events[I].Kind == TFolderEvent::Archive) {
      const TOp& Op = Run.Ops[Run.Events[I].File];
      if (Seen < DurableOps) Apply(Durable, Op);
      Apply(All, Op);
      ++Seen;
    }
  std::vector<TFolderState> States;
  const char* VariantNames[] = {"whole", "empty", "half"};
  for (std::size_t Kept = NamesDurable; Kept <= Names.size(); ++Kept) {
    std::map<std::string, std::size_t> Folder;
    for (std::size_t K = 0; K < Kept; ++K) {
      const TFolderEvent& Event = Run.Events[Names[K]];
      if (Event.Kind == TFolderEvent::Create) Folder[Event.Name] = Event.File;
      if (Event.Kind == TFolderEvent::Rename && Folder.contains(Event.Name)) {
        Folder[Event.To] = Folder[Event.Name];
        Folder.erase(Event.Name);
      }
      if (Event.Kind == TFolderEvent::Delete) Folder.erase(Event.Name);
    }
    bool Unflushed = false;
    for (const auto& [Name, File] : Folder) Unflushed = Unflushed || !DataDurable.contains(File);
    for (int Variant = 0; Variant < 3; ++Variant) {
      if (Variant > 0 && !Unflushed) break;
      TFolderState State;
      State.What = std::to_string(Kept) + " of " + std::to_string(Names.size()) +
                   " name changes kept (" + std::to_string(Kept - NamesDurable) +
                   " past the last flush), unflushed bytes " + VariantNames[Variant] + ":";
      for (const auto& [Name, File] : Folder) {
        std::string Bytes = Run.Contents[File];
        if (!DataDurable.contains(File) && Variant == 1) Bytes.clear();
        if (!DataDurable.contains(File) && Variant == 2) Bytes.resize(Bytes.size() / 2);
        State.Files[Name] = Bytes;
        State.What += " " + Name + "(" + std::to_string(Bytes.size()) + ")";
      }
      std::vector<std::string> Archives = {Durable, All};
      if (Kept == Names.size() && Variant == 0) {
        Archives = StatesAt(
            Start,
            [&] {
              std::vector<TOp> Ops;
              for (std::size_t I = 0; I < Count; ++I)
                if (Run.Events[I].Kind == TFolderEvent::Archive)
                  Ops.push_back(Run.Ops[Run.Events[I].File]);
              return Ops;
            }(),
            ArchiveCount);
      }
      for (std::size_t A = 0; A < Archives.size(); ++A) {
        TFolderState Each = State;
        Each.Archive = Archives[A];
        Each.What += ", archive state " + std::to_string(A);
        States.push_back(std::move(Each));
      }
    }
  }
  return States;
}

// What a start does with the folder: the archive prepared, what an earlier run set aside
// settled, then every text file collected. Answers whether it went through.
bool Restart(const fs::path& Folder) {
  try {
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Folder);
    SettleSetAsideFiles(*HoldDataSet, Folder);
    std::vector<std::unique_ptr<TExclusiveFile>> Held;
    for (const auto& Entry : fs::directory_iterator(Folder))
      if (Entry.path().extension() == ".txt")
        if (auto File = TExclusiveFile::TryOpen(Entry.path())) Held.push_back(std::move(File));
    if (!Held.empty()) StoreTextFiles(*HoldDataSet, std::move(Held));
    return true;
  } catch (const Exception&) {
    return false;
  }
}

struct TFolderWorkload {
  const char* Name;
  TBatch Base;
  std::vector<TBatch> Stores;
};

TEST(PowerCuts, WithTheFolderInTheCutEveryKeyKeepsItsNewestWholeVersionAndNothingIsLeft) {
  const std::vector<TFolderWorkload> Workloads = {
      {"new keys",
       {},
       {{{"a.txt", "alpha"}},
        {{"b.txt", "beta"}, {"c.txt", "gamma"}},
        {{"d.txt", std::string(9000, 'd')}}}},
      // Another record keeps the dead space of the replacements from compacting.
      {"one key replaced again and again",
       {{"a.txt", "a, first"}, {"keep.txt", std::string(64u << 10, 'k')}},
       {{{"a.txt", "a, second"}},
        {{"a.txt", "a, third"}, {"b.txt", "b, first"}},
        {{"a.txt", "a, fourth"}}}},
  };
  int States = 0, Refused = 0, Lost = 0, Leftovers = 0, Shown = 0;
  for (const TFolderWorkload& Workload : Workloads) {
    SCOPED_TRACE(Workload.Name);
    TTempDir Folder("powerfolder");
    if (!Workload.Base.empty()) {
      ASSERT_TRUE(Store(Folder.Path(), Workload.Base));
    } else {
      std::unique_ptr<TClientDataSet> Empty;
      PrepareArchive(Empty, Folder.Path());
    }
    std::string Why;
    const auto Base = Load(ArchiveIn(Folder.Path()), Why);
    ASSERT_EQ(Why, "");
    const std::string Start = ReadBytes(ArchiveIn(Folder.Path()));
    TFolderRecorder Run(Folder.Path());
    // Each store's events, and the event after its commit's flush.
    std::vector<std::pair<std::size_t, std::size_t>> Spans;
    std::vector<std::size_t> Commits;
    for (const TBatch& Batch : Workload.Stores) {
      const std::size_t Began = Run.Events.size();
      std::vector<std::unique_ptr<TExclusiveFile>> Held;
      for (const auto& [Name, Contents] : Batch) Run.Create(Name, Contents);
      Run.Arm();
      for (const auto& [Name, Contents] : Batch)
        Held.push_back(TExclusiveFile::TryOpen(Folder.Path() / Name));
      std::unique_ptr<TClientDataSet> HoldDataSet;
      PrepareArchive(HoldDataSet, Folder.Path());
      const bool Stored = StoreTextFiles(*HoldDataSet, std::move(Held)).empty();
      HoldDataSet.reset();
      Run.Disarm();
      ASSERT_TRUE(Stored);
      std::size_t Commit = Run.Events.size() + 1;
      for (std::size_t I = Began; I < Run.Events.size(); ++I)
        if (Run.Events[I].Kind == TFolderEvent::Archive &&
            Run.Ops[Run.Events[I].File].Kind == TOp::Flush)
          Commit = I + 1;
      Spans.push_back({Began, Run.Events.size()});
      Commits.push_back(Commit);
    }
    ASSERT_FALSE(Run.renamedArchive_) << "a whole rewrite, which the model leaves out";
    const TNoFlushes Unflushed;
    for (std::size_t Count = 0; Count <= Run.Events.size(); ++Count) {
      for (const TFolderState& State : FolderStatesAt(Start, Run, Count)) {
        if (RunningUnderWine() && ++States % 8 != 0) continue;
        if (!RunningUnderWine()) ++States;
        for (const auto& Entry : fs::directory_iterator(Folder.Path())) fs::remove(Entry.path());
        WriteBytes(ArchiveIn(Folder.Path()), State.Archive);
        for (const auto& [Name, Bytes] : State.Files) WriteBytes(Folder.Path() / Name, Bytes);
        const std::string Where = "cut after " + std::to_string(Count) + " of " +
                                  std::to_string(Run.Events.size()) + " events: " + State.What;
        const bool Started = Restart(Folder.Path());
        std::string Refusal;
        const auto Held = Load(ArchiveIn(Folder.Path()), Refusal);
        if (!Started || !Refusal.empty()) {
          ++Refused;
          if (Shown++ < 5) ADD_FAILURE() << Where << ": refused: " << Refusal;
          continue;
        }
        std::size_t Left = 0;
        for (const auto& Entry : fs::directory_iterator(Folder.Path()))
          Left += Entry.path().filename() != ArchiveFileName;
        if (Left) {
          ++Leftovers;
          if (Shown++ < 5) ADD_FAILURE() << Where << ": " << Left << " entries left";
        }
        // Each key's versions, oldest first: whether its store's commit was durable at the cut.
        std::map<std::string, std::vector<std::pair<std::string, bool>>> Versions;
        for (const auto& [Key, Contents] : Base) Versions[Key].push_back({Contents, true});
        for (std::size_t B = 0; B < Workload.Stores.size(); ++B) {
          if (Spans[B].first >= Count) break;
          for (const auto& [Name, Contents] : Workload.Stores[B])
            Versions[ArchiveKey(Folder.Path() / Name)].push_back({Contents, Commits[B] <= Count});
        }
        bool Intact = true;
        for (const auto& [Key, All] : Versions) {
          std::size_t Least = All.size();
          for (std::size_t I = 0; I < All.size(); ++I)
            if (All[I].second) Least = I;
          const auto Found = Held.find(Key);
          if (Found == Held.end()) {
            Intact = Intact && Least == All.size();
            continue;
          }
          // Its newest durable version or a later one, whole; or what the disk kept of a later
          // file whose store never committed, which is the writer's own.
          bool Allowed = false;
          for (std::size_t I = Least == All.size() ? 0 : Least; I < All.size(); ++I) {
            const std::string& V = All[I].first;
            Allowed = Allowed || Found->second == V ||
                      (I != Least && !All[I].second &&
                       (Found->second.empty() || Found->second == V.substr(0, V.size() / 2)));
          }
          if (!Allowed && Shown++ < 5)
            ADD_FAILURE() << Where << ": " << Key << " holds " << Found->second.size()
                          << " bytes, not its newest whole version";
          Intact = Intact && Allowed;
        }
        for (const auto& [Key, Contents] : Held) Intact = Intact && Versions.contains(Key);
        Lost += !Intact;
      }
    }
  }
  std::printf(
      "folder power cuts: %d states, %d refused, %d with an intact version lost, %d "
      "with leftovers\n",
      States, Refused, Lost, Leftovers);
  RecordProperty("States", States);
  EXPECT_EQ(Refused, 0);
  EXPECT_EQ(Lost, 0);
  EXPECT_EQ(Leftovers, 0);
  EXPECT_GT(States, 100);
}

}  // namespace

}  // namespace fp
