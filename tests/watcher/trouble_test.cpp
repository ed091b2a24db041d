// The worker when something stands in the way of collection: another name of the archive, a
// full disk, a permission refused for a while, a signal that cannot be read. Each is reported
// once, and the rest of the folder goes on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "archive/TextArchive.h"
#include "platform/exceptions.h"
#include "platform/faults.h"
#include "platform/folder.h"
#include "platform/report.h"
#include "platform/thread.h"
#include "tests/support/support.h"
#include "tests/watcher/workerfixture.h"
#include "watcher/TextFileProcessu.h"

namespace fp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class WorkerTrouble : public TWorkerFixture {
 protected:
  void Start(TTextFileProcessor::TStore Store, TTextFileProcessor::TSpaceQuery Space = {},
             std::vector<fs::path> OwnFiles = {}) {
    StartWorker(Dir.Path(), std::move(Store), TTextFileProcessor::DefaultBatchLimit(),
                std::move(Space), {}, std::move(OwnFiles));
  }

  // A worker whose store deletes every file it is handed and notes its name; Full: while it
  // holds, the store leaves each file, the disk having no room for it.
  void StartCollecting(TTextFileProcessor::TSpaceQuery Space = {},
                       const std::atomic<bool>* Full = nullptr) {
    Start(
        [this, Full](THeldFiles& Files) {
          TFileErrors Left;
          for (auto& File : Files) {
            if (Full && *Full) {
              Left.emplace_back(File->Path(),
                                std::make_exception_ptr(EOSError("Cannot write file: No space left",
                                                                 TErrorKind::NoSpace)));
              continue;
            }
            Stored.insert(Utf8(File->Path().filename()));
            File->DeleteAndClose();
          }
          return Left;
        },
        std::move(Space));
  }

  // Ends the worker and empties the folder, for the next case of a table.
  void Forget() {
    Stop();
    worker_.reset();
    ClearFaults();
    for (const auto& Entry : fs::directory_iterator(Dir.Path())) fs::remove(Entry.path());
    Stored.clear();
    ForgetReports();
  }

  TTempDir Dir{"trouble"};
  std::set<std::string> Stored;  // by the store, on this thread
};

// A hard link to the archive named like a text file: holding it, even for the moment of a
// release test, would make the store's own open of the archive fail, and with it every store.
TEST_F(WorkerTrouble, AnotherNameOfTheArchiveIsLeftAloneReportedOnceAndTheRestIsCollected) {
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Dir.Path());
  const fs::path Archive = Dir.Path() / ArchiveFileName, Link = Dir.Path() / "self.txt";
  std::error_code LinkError;
  fs::create_hard_link(Archive, Link, LinkError);
  if (LinkError) GTEST_SKIP() << "no hard links here: " << LinkError.message();
  for (const char* Name : {"a.txt", "b.txt"}) WriteFileContent(Dir.Path() / Name, Name);
  std::set<std::string> Gone;
  Start(
      [&](THeldFiles& Files) {
        for (const auto& File : Files)
          EXPECT_NE(File->Path(), Link) << "the archive's other name is never held";
        return StoreTextFiles(*HoldDataSet, std::move(Files));
      },
      {}, {Archive});
  const auto Collected = [&](std::initializer_list<const char*> Names) {
    for (const char* Name : Names)
      if (fs::exists(Dir.Path() / Name)) return false;
    return true;
  };
  ASSERT_TRUE(ServeUntil(
      [&] {
        return Collected({"a.txt", "b.txt"}) && !Reports().empty();
      },
      true))
      << ReportsText();
  // Stores go on, each changing the archive, and so its other name, in place.
  WriteFileContent(Dir.Path() / "c.txt", "c");
  ASSERT_TRUE(ServeUntil([&] { return Collected({"c.txt"}); }, true)) << ReportsText();
  ServeWithNameChanges(1000ms);
  Stop();
  EXPECT_TRUE(fs::exists(Link)) << "left in place";
  EXPECT_TRUE(SameFile(Link, Archive));
  ASSERT_EQ(Reports().size(), 1u) << ReportsText();
  EXPECT_EQ(ReportsWith({"self.txt", ArchiveFileName, "own archive", "stays in the folder"}), 1u)
      << ReportsText();
  HoldDataSet->Open();
  EXPECT_EQ(HoldDataSet->RecordCount(), 3) << "a, b and c, and nothing of the link";
  HoldDataSet->Close();
}

struct TFullDiskCase {
  const char* What;
  bool StoreFails;  // false: the space query says there is no room; true: the store runs out
};

// However many files wait and however often each changes or is tried, a full disk is one
// problem: reported once, naming how much is needed and which files wait, until every file
// that waited is collected; a disk that fills up again is reported again.
TEST_F(WorkerTrouble, AFullDiskIsReportedOnceForAllTheFilesThatWaitUntilItClears) {
  const TFullDiskCase Cases[] = {{"no room by the disk's figures", false},
                                 {"the store itself runs out of room", true}};
  for (const TFullDiskCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    constexpr std::size_t Count = 20;
    for (std::size_t I = 0; I < Count; ++I)
      WriteFileContent(Dir.Path() / ("f" + std::to_string(I) + ".txt"), std::string(1000, 'x'));
    constexpr std::uint64_t Total = 100ull << 30;  // the reserve: 1 GiB
    // Asked for at the start of every scan, on the worker's thread: shared, the figures outlive
    // an early end of the body.
    const auto Free =
        std::make_shared<std::atomic<std::uint64_t>>(Case.StoreFails ? Total : (1ull << 30) + 100);
    std::atomic<bool> Full{Case.StoreFails};
    StartCollecting(
        [Free]() -> std::optional<TDiskSpace> {
          return TDiskSpace{Free->load(), Total};
        },
        &Full);
    ASSERT_TRUE(ServeUntil([&] { return !Reports().empty(); }, true));
    // A file still being written grows again and again while it waits.
    for (int Round = 0; Round < 3; ++Round) {
      std::ofstream(Dir.Path() / "f0.txt", std::ios::binary | std::ios::app) << "more";
      ServeWithNameChanges(300ms);
    }
    EXPECT_TRUE(Stored.empty());
    ASSERT_EQ(Reports().size(), 1u) << ReportsText();
    const std::string Report = Reports().front();
    for (const char* Part :
         {"20 files", "f0.txt", "17 more", "stay in the folder", "once there is room"})
      EXPECT_NE(Report.find(Part), std::string::npos) << Part << " in: " << Report;
    const char* Why = Case.StoreFails ? "the disk ran out of room as they were stored"
                                      : "which leaves nothing for them: it needs 1 MiB more free";
    EXPECT_NE(Report.find(Why), std::string::npos) << "the figures that decided: " << Report;
    *Free = Total;
    Full = false;
    ASSERT_TRUE(ServeUntil([&] { return Stored.size() == Count; }, false))
        << "collected with no name change once there is room";
    // Clears once a scan finds nothing waiting: the next full disk is a problem again. A scan
    // begun after the last store found the room; once the one after it begins, it has ended.
    const std::size_t Seen = worker_->Scans();
    ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= Seen + 2; }, true));
    *Free = Case.StoreFails ? Total : 1ull << 30;
    Full = Case.StoreFails;
    WriteFileContent(Dir.Path() / "later.txt", "later");
    ASSERT_TRUE(ServeUntil([&] { return Reports().size() == 2; }, true)) << ReportsText();
    EXPECT_EQ(ReportsWith({"later.txt", "once there is room"}), 1u) << ReportsText();
    Forget();
  }
}

// A permission refused for a while (a passing EACCES, or an owner who gives write permission
// back, which changes nothing a listing shows) is not taken as lasting: the file is tried again
// on its back-off and collected with no change in the folder; reported once meanwhile.
TEST_F(WorkerTrouble, AFileThatMayNotBeOpenedForAWhileIsCollectedOnItsRetryWithNoChange) {
  const fs::path Locked = Dir.Path() / "locked.txt";
  WriteFileContent(Locked, "locked");
  TFault Fault;
  Fault.Call = TSyscall::Open;
  Fault.PathFilter = "locked.txt";
  Fault.Error = TErrorKind::AccessDenied;
  Fault.Lasting = true;
  InjectFault(Fault);
  StartCollecting();
  WriteFileContent(Dir.Path() / "plain.txt", "p");
  ASSERT_TRUE(ServeUntil([&] { return Stored.count("plain.txt") && !Reports().empty(); }, true));
  const int Opens = CallCount(TSyscall::Open);
  ServeWithNameChanges(1000ms);
  EXPECT_LE(CallCount(TSyscall::Open) - Opens, 5) << "tried on its back-off, not at every change";
  ClearFaults();
  ASSERT_TRUE(ServeUntil([&] { return Stored.count("locked.txt") == 1; }, false))
      << "no change in the folder is needed";
  ASSERT_EQ(Reports().size(), 1u) << ReportsText();
  EXPECT_EQ(ReportsWith({"locked.txt", "may not open it for writing", "tried again"}), 1u)
      << ReportsText();
}

// The stop event and the hand-off's signal are eventfds on Linux: a read of one that fails
// leaves it readable, and a wait on it would end at once, again and again.
TEST_F(WorkerTrouble, ASignalThatCannotBeReadCostsNoBusyLoopIsReportedOnceAndClosingWorks) {
  StartCollecting();
  WriteFileContent(Dir.Path() / "first.txt", "1");
  ASSERT_TRUE(ServeUntil([&] { return Stored.count("first.txt") == 1; }, true));
  ClearFaults();
  TFault Fault;
  Fault.Call = TSyscall::Read;
  Fault.PathFilter = "<event>";
  Fault.Error = TErrorKind::Other;
  Fault.Lasting = true;
  InjectFault(Fault);
  stop_.SetEvent();  // a wake with no termination, whose read fails
  WriteFileContent(Dir.Path() / "second.txt", "2");
  ASSERT_TRUE(ServeUntil([&] { return Stored.count("second.txt") == 1; }, true))
      << "hand-offs go on while their signal cannot be read";
#ifdef _WIN32
  GTEST_SKIP() << "a Windows event is waited on and reset without a read";
#endif
  EXPECT_GE(CallCount(TSyscall::Read), 1) << "the fault struck";
  const int Reads = CallCount(TSyscall::Read);
  ServeWithNameChanges(1000ms);
  EXPECT_LE(CallCount(TSyscall::Read) - Reads, 200)
      << "no busy loop on a descriptor that reads ready";
  EXPECT_EQ(ReportsWith({"signal between", "cannot be read"}), 1u) << ReportsText();
  Stop();  // returns: the stop request is seen without its read
  ClearFaults();
}

}  // namespace

}  // namespace fp
