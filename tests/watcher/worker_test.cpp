// The worker's decisions, on a real folder with a fake store and the report recorded: how it
// cuts a scan into hand-offs, and which errors it reports.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/TextArchive.h"
#include "platform/descriptors.h"
#include "platform/exceptions.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/report.h"
#include "platform/thread.h"
#include "tests/support/support.h"
#include "tests/watcher/workerfixture.h"
#include "watcher/RetrySchedule.h"
#include "watcher/TextFileProcessu.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using THeldFiles = TTextFileProcessor::THeldFiles;

std::vector<fs::path> PathsOf(const THeldFiles& Files) {
  std::vector<fs::path> Paths;
  for (const auto& File : Files) Paths.push_back(File->Path());
  return Paths;
}

class WorkerDecisions : public TWorkerFixture {
 protected:
  void Start(const fs::path& Folder, TTextFileProcessor::TStore Store,
             std::size_t BatchLimit = TTextFileProcessor::DefaultBatchLimit(),
             TTextFileProcessor::TSpaceQuery Space = {},
             TTextFileProcessor::TContinue Continue = {}) {
    StartWorker(Folder, std::move(Store), BatchLimit, std::move(Space), std::move(Continue));
  }

  // Starts a worker on Dir whose store deletes every file it is handed and notes its name.
  void StartCollecting(std::vector<fs::path>& Stored) {
    Start(Dir.Path(), [&Stored](THeldFiles& Files) {
      for (auto& File : Files) {
        Stored.push_back(File->Path().filename());
        File->DeleteAndClose();
      }
      return TFileErrors{};
    });
  }

  // Runs hand-offs until the worker's looks of its own are over: once none came for longer
  // than twice the longest pause of its schedule and a second (a slow machine scans late).
  void ServeUntilLooksStop() {
    for (std::size_t Before = 0; Before != worker_->Scans();) {
      Before = worker_->Scans();
      ServeFor(2 * TRetrySchedule::LastRetry + 1000ms);
    }
  }

  TTempDir Dir{"worker"};
};

TEST_F(WorkerDecisions, AScanIsCutIntoHandOffsOfTheBatchLimit) {
  constexpr std::size_t Limit = 16, Count = 2 * Limit + 2;
  std::set<std::string> Expected;
  for (std::size_t I = 0; I < Count; ++I) {
    const std::string Name = "f" + std::to_string(1000 + I) + ".txt";
    WriteFileContent(Dir.Path() / Name, Name);
    Expected.insert(Name);
  }
  // Stores by deleting, as the real store does, so that only the first scan finds anything.
  std::vector<std::size_t> Batches;
  std::vector<std::string> Stored;
  Start(
      Dir.Path(),
      [&](THeldFiles& Files) {
        Batches.push_back(Files.size());
        for (auto& File : Files) {
          Stored.push_back(Utf8(File->Path().filename()));
          File->DeleteAndClose();
        }
        return TFileErrors{};
      },
      Limit);
  ASSERT_TRUE(ServeUntil([&] { return Stored.size() >= Count; }, true)) << Stored.size();
  Stop();
  EXPECT_EQ(Batches, (std::vector<std::size_t>{Limit, Limit, 2}));
  EXPECT_EQ(std::set<std::string>(Stored.begin(), Stored.end()), Expected);
  EXPECT_EQ(Stored.size(), Count) << "a file was handed off twice";
  EXPECT_TRUE(Reports().empty()) << ReportsText();
}

// What the store does with the one text file of the folder, which it always leaves there.
struct TStep {
  const char* What;
  const char* Error;  // the error it answers for the file
  bool Throws;        // raises Error instead, as an error of the archive itself does
};

TEST_F(WorkerDecisions, ReportsEachErrorOnceInARowAndGoesOnAfterAStoreThatThrows) {
  const TStep Steps[] = {
      {"an error is reported", "first", false},
      {"the same error again is not", "first", false},
      {"a different one is", "second", false},
      {"a store that throws is reported", "broken archive", true},
      {"the worker goes on, and an earlier error is new again", "first", false},
  };
  const std::vector<std::string> ExpectedReasons = {"first", "second", "broken archive", "first"};
  const fs::path File = Dir.Path() / "a.txt";
  WriteFileContent(File, "text");
  const TStep* Current = &Steps[0];
  int CallsInStep = 0;
  // The answer follows the step, not the call: a scan more than the test asked for repeats
  // the step's error, which must not be reported again either.
  Start(Dir.Path(), [&](THeldFiles& Files) {
    ++CallsInStep;
    EXPECT_EQ(PathsOf(Files), std::vector<fs::path>{File}) << Current->What;
    if (Current->Throws) throw std::runtime_error(Current->Error);
    return TFileErrors{{File, std::make_exception_ptr(std::runtime_error(Current->Error))}};
  });
  for (const TStep& Step : Steps) {
    Current = &Step;
    CallsInStep = 0;
    ASSERT_TRUE(ServeUntil([&] { return CallsInStep > 0; }, true)) << Step.What;
  }
  Stop();
  const auto Got = Reports();
  ASSERT_EQ(Got.size(), ExpectedReasons.size()) << ReportsText();
  for (std::size_t At = 0; At < Got.size(); ++At) {
    EXPECT_NE(Got[At].find(ExpectedReasons[At]), std::string::npos) << Got[At];
    EXPECT_NE(Got[At].find(At == 2 ? "archive" : "a.txt"), std::string::npos)
        << "says what is concerned: " << Got[At];
    EXPECT_NE(Got[At].find("again"), std::string::npos) << "and what comes next: " << Got[At];
  }
  EXPECT_TRUE(fs::exists(File));
}

// A free file stays held from its release test to the store: while a later file of the same
// batch is being tested, and while the store runs, no second exclusive open of either succeeds
// (Windows: the system refuses it; Linux: the hold of this process does), and the store gets
// the very hold the test took, with nobody's open in between.
TEST_F(WorkerDecisions, NobodyCanTakeAFreeFileBetweenItsReleaseTestAndTheStore) {
  const std::vector<fs::path> Files = {Dir.Path() / "a.txt", Dir.Path() / "b.txt"};
  for (const fs::path& File : Files) WriteFileContent(File, "text");
  std::vector<fs::path> TakenWhileTesting;
  int Tested = 0;
  TFault Fault;
  // The second file's exclusive open, whichever the listing shows first: the first is held.
  Fault.Call = TSyscall::Lease;
  Fault.Nth = 2;
  Fault.PathFilter = ".txt";
  Fault.Fails = false;
  Fault.Before = [&] {
    ++Tested;
    for (const fs::path& File : Files)
      if (TExclusiveFile::TryOpen(File)) TakenWhileTesting.push_back(File);
  };
  InjectFault(Fault);
  std::vector<fs::path> Stored;
  Start(
      Dir.Path(),
      [&](THeldFiles& Held) {
        for (auto& File : Held) {
          SCOPED_TRACE(Utf8(File->Path()));
          EXPECT_TRUE(File->StillExclusive()) << "nobody opened it since the release test";
          EXPECT_EQ(TExclusiveFile::TryOpen(File->Path()), nullptr) << "taken during the store";
          EXPECT_TRUE(File->DeleteAndClose());
          Stored.push_back(File->Path());
        }
        return TFileErrors{};
      },
      Files.size());
  ASSERT_TRUE(ServeUntil([&] { return Stored.size() >= Files.size(); }, true)) << Stored.size();
  Stop();
  EXPECT_EQ(Tested, 1) << "the fault seam ran at the second file's open";
  EXPECT_TRUE(TakenWhileTesting.empty())
      << "taken between its release test and the store: " << Utf8(TakenWhileTesting.front());
  EXPECT_EQ(std::set<fs::path>(Stored.begin(), Stored.end()),
            std::set<fs::path>(Files.begin(), Files.end()));
  for (const fs::path& File : Files) EXPECT_FALSE(fs::exists(File)) << Utf8(File);
}

// The watch cannot be set up at first; the worker says so once, sets it up again with back-off
// and collects once it works.
TEST_F(WorkerDecisions, AWatchThatCannotBeSetUpIsReportedOnceAndSetUpAgain) {
  const fs::path Folder = Dir.Path() / "watched";
  fs::create_directory(Folder);
  TFault Fault;
  Fault.Call = TSyscall::Watch;
  Fault.Error = TErrorKind::IoError;
  Fault.Lasting = true;
  InjectFault(Fault);
  std::vector<std::string> Stored;
  Start(Folder, [&](THeldFiles& Files) {
    for (auto& File : Files) {
      Stored.push_back(Utf8(File->Path().filename()));
      File->DeleteAndClose();
    }
    return TFileErrors{};
  });
  ASSERT_TRUE(WaitUntil([] { return CallCount(TSyscall::Watch) >= 3; }))
      << CallCount(TSyscall::Watch) << " tries to set the watch up";
  EXPECT_LE(CallCount(TSyscall::Watch), 8) << "tried with back-off, not in a loop";
  ClearFaults();
  WriteFileContent(Folder / "after.txt", "x");
  ASSERT_TRUE(ServeUntil([&] { return !Stored.empty(); }, true)) << "collection resumes";
  EXPECT_EQ(Stored, std::vector<std::string>{"after.txt"});
  ASSERT_EQ(Reports().size(), 1u) << "reported once, however often it failed" << ReportsText();
  EXPECT_EQ(ReportsWith({"watched", "cannot be watched", "again"}), 1u) << ReportsText();
  Stop();
  EXPECT_FALSE(worker_->FatalException());
}

// The watch's queue cannot be read any more, while a held file's close is watched too: the
// worker says so once and sets the watch up again with back-off, never in a loop.
TEST_F(WorkerDecisions, AWatchThatCannotBeReadIsReportedOnceAndTriedAgainWithBackOff) {
  const fs::path Held = Dir.Path() / "held.txt";
  WriteFileContent(Held, "held");
  THolder Writer("write", Held);
  ASSERT_TRUE(Writer.WaitHolding());
  Start(Dir.Path(), [&](THeldFiles&) { return TFileErrors{}; });
  ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= 1; }, true));
  ASSERT_TRUE(WaitUntil([&] { return worker_->Scans() >= 2; })) << "the look for an early close";
  TFault Fault;
  Fault.Call = TSyscall::Watch;
  Fault.Error = TErrorKind::IoError;
  Fault.Lasting = true;
  InjectFault(Fault);
  NameChange();
  ASSERT_TRUE(ServeUntil([&] { return !Reports().empty(); }, false)) << "said at all";
  const int Calls = CallCount(TSyscall::Watch);
  const std::size_t Scans = worker_->Scans();
  ServeWithNameChanges(1500ms);
  EXPECT_LE(CallCount(TSyscall::Watch) - Calls, 10) << "set up again with back-off";
  EXPECT_LE(worker_->Scans() - Scans, 10u) << "no scan loop";
  EXPECT_EQ(Reports().size(), 1u) << ReportsText();
  EXPECT_EQ(ReportsWith({"cannot be watched", "again"}), 1u) << ReportsText();
  ClearFaults();
  ASSERT_TRUE(Writer.Release());
  EXPECT_TRUE(ServeUntil([&] { return !fs::exists(Held) || worker_->Scans() > Scans + 10; }, true));
}

// A store that archives the file but leaves it in the folder, as a deletion that fails without
// a name change does: it is tried again at the back-off pace, with or without name changes,
// and reported once.
TEST_F(WorkerDecisions, AFileArchivedButNotDeletedIsTriedAgainAtTheBackOffPace) {
  const fs::path File = Dir.Path() / "kept.txt";
  WriteFileContent(File, "first");
  int HandOffs = 0;
  Start(Dir.Path(), [&](THeldFiles&) {
    ++HandOffs;
    return TFileErrors{};
  });
  ASSERT_TRUE(ServeUntil([&] { return HandOffs == 1; }, true));
  ASSERT_TRUE(ServeUntil([&] { return HandOffs == 3; }, false)) << "no name change is needed";
  const int Before = HandOffs;
  // Tries 1 and 2 s after the last one at the earliest: at most two in the window.
  ServeWithNameChanges(1500ms);
  EXPECT_LE(HandOffs - Before, 2) << "tried at the back-off pace, not at every name change";
  EXPECT_EQ(Reports().size(), 1u) << "reported once, however often it is tried" << ReportsText();
  EXPECT_EQ(ReportsWith({"kept.txt", "could not be deleted", "again"}), 1u) << ReportsText();
}

// The listing after a hand-off is cut short before it reaches the file, which the store
// archived but left in the folder: the next complete listing still knows the file as handed
// and reports it as not deleted, before its back-off hands it off again.
TEST_F(WorkerDecisions, AFileHandedBeforeAListingCutShortIsStillKnownAsHanded) {
  const fs::path File = Dir.Path() / "kept.txt";
  WriteFileContent(File, "first");
  int HandOffs = 0;
  std::size_t ReportedBeforeSecond = 0;
  Start(Dir.Path(), [&](THeldFiles&) {
    if (++HandOffs == 1) {
      TFault Fault;  // the next listing fails as it begins
      Fault.Call = TSyscall::List;
      InjectFault(Fault);
    } else if (HandOffs == 2) {
      ReportedBeforeSecond = ReportsWith({"kept.txt", "could not be deleted"});
    }
    return TFileErrors{};
  });
  ASSERT_TRUE(ServeUntil([&] { return HandOffs == 1; }, true));
  ASSERT_TRUE(ServeUntil([&] { return HandOffs == 2; }, false)) << "no name change is needed";
  EXPECT_EQ(ReportsWith({"cannot be listed"}), 1u) << ReportsText();
  EXPECT_EQ(ReportedBeforeSecond, 1u) << "handed off again as a new file" << ReportsText();
}

// A remembered entry that changes in place is looked at again at once, with no name change: an
// entry that can never be collected as it is has no schedule to bring it back.
TEST_F(WorkerDecisions, ARememberedEntryChangedInPlaceIsLookedAtAgainWithNoNameChange) {
  {
    TChangeNotification Probe(Dir.Path());
    if (!Probe.WatchChanges({Dir.Path()}))
      GTEST_SKIP() << "this platform watches no single file; its schedule looks";
  }
  const fs::path File = Dir.Path() / "readonly.txt";
  WriteFileContent(File, "r");
  ASSERT_TRUE(SetFileAttributes(File, FILE_ATTRIBUTE_READONLY));
  std::vector<fs::path> Stored;
  Start(Dir.Path(), [&](THeldFiles& Files) {
    for (auto& Held : Files) {
      Stored.push_back(Held->Path().filename());
      Held->DeleteAndClose();
    }
    return TFileErrors{};
  });
  ASSERT_TRUE(ServeUntil(
      [&] {
        return ReportsWith({"readonly.txt", "read-only"}) == 1;
      },
      true))
      << ReportsText();
  ASSERT_TRUE(SetFileAttributes(File, FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(ServeUntil([&] { return !Stored.empty(); }, false)) << "no name change follows";
  EXPECT_EQ(Stored, std::vector<fs::path>{"readonly.txt"});
}

struct TLastingCase {
  const char* What;
  bool Throws;  // an error of the archive; else the store leaves the file with an error
};

// Each try removes a temporary file, as a failed archive write does: a name change that must
// not bring the next try forward.
TEST_F(WorkerDecisions, ALastingFailureIsTriedAtTheBackOffPaceAndReportedOnce) {
  const TLastingCase Cases[] = {{"the archive cannot be written", true},
                                {"the file cannot be archived", false}};
  for (const TLastingCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Stop();
    worker_.reset();
    ClearFaults();
    TTempDir Folder("worker-lasting");
    const fs::path File = Folder.Path() / "a.txt";
    WriteFileContent(File, "text");
    int Tries = 0;
    Start(Folder.Path(), [&](THeldFiles&) -> TFileErrors {
      const fs::path Temp = Folder.Path() / ("HoldText.cds." + std::to_string(++Tries) + ".tmp");
      WriteFileContent(Temp, "");
      fs::remove(Temp);
      // The text names a new temporary file each time, as the real error does.
      const auto Error = std::make_exception_ptr(
          EFCreateError("Cannot write \"" + Utf8(Temp) + "\"", TErrorKind::NoSpace));
      if (Case.Throws) std::rethrow_exception(Error);
      return {{File, Error}};
    });
    ASSERT_TRUE(ServeUntil([&] { return Tries == 1; }, true));
    const int ListingsBefore = CallCount(TSyscall::List);
    // Tries at 0, 0.25, 0.75 and 1.75 s: at most four in the window.
    ServeWithNameChanges(1500ms);
    EXPECT_GE(Tries, 1);
    EXPECT_LE(Tries, 4) << "tried at the back-off pace, not at every name change";
    EXPECT_LE(CallCount(TSyscall::List) - ListingsBefore, 400) << "no scan loop in between";
    EXPECT_EQ(Reports().size(), 1u) << "one report, however the text varies" << ReportsText();
    EXPECT_EQ(ReportsWith({Case.Throws ? "archive" : "a.txt", "again"}), 1u) << ReportsText();
    Stop();
    ForgetReports();
  }
}

// The failure wrote nothing, so no name change follows it: the worker comes back on its own.
TEST_F(WorkerDecisions, APassingFailureIsRetriedWithNoNameChange) {
  const fs::path File = Dir.Path() / "a.txt";
  WriteFileContent(File, "text");
  int Tries = 0;
  Start(Dir.Path(), [&](THeldFiles& Files) -> TFileErrors {
    if (++Tries == 1)
      return {
          {File, std::make_exception_ptr(EFOpenError("Cannot open file", TErrorKind::IoError))}};
    for (auto& Held : Files) Held->DeleteAndClose();
    return {};
  });
  ASSERT_TRUE(ServeUntil([&] { return Tries == 1; }, true));
  ASSERT_TRUE(ServeUntil([&] { return Tries == 2; }, false)) << "no retry without a name change";
  EXPECT_FALSE(fs::exists(File));
  EXPECT_EQ(ReportsWith({"a.txt"}), 1u) << ReportsText();
}

// Two entries failing by turns are two problems; one that clears and returns is new again.
TEST_F(WorkerDecisions, OneReportPerEntryAndAProblemThatReturnsIsReportedAgain) {
  const fs::path A = Dir.Path() / "a.txt", B = Dir.Path() / "b.txt";
  WriteFileContent(A, "a");
  WriteFileContent(B, "b");
  int Tries = 0;
  bool ReleaseA = false;
  Start(Dir.Path(), [&](THeldFiles& Files) {
    ++Tries;
    TFileErrors Left;
    for (auto& File : Files) {
      const fs::path Name = File->Path();
      if (Name == A && ReleaseA) {
        File->DeleteAndClose();
        continue;
      }
      Left.push_back(
          {Name, std::make_exception_ptr(EFOpenError(
                     "Cannot open file, try " + std::to_string(Tries), TErrorKind::AccessDenied))});
    }
    return Left;
  });
  ASSERT_TRUE(ServeUntil([&] { return Tries >= 3; }, true));
  EXPECT_EQ(Reports().size(), 2u) << ReportsText();
  EXPECT_EQ(ReportsWith({"a.txt"}), 1u) << ReportsText();
  EXPECT_EQ(ReportsWith({"b.txt"}), 1u) << ReportsText();
  ReleaseA = true;
  ASSERT_TRUE(ServeUntil([&] { return !fs::exists(A); }, true));
  ReleaseA = false;
  WriteFileContent(A, "a again");
  ASSERT_TRUE(ServeUntil([&] { return ReportsWith({"a.txt"}) == 2; }, true)) << ReportsText();
  EXPECT_EQ(ReportsWith({"b.txt"}), 1u) << ReportsText();
}

// Entries that can never be collected as they are: reported once each, never handed off, and
// collection goes on; one that changes is looked at afresh.
TEST_F(WorkerDecisions, EntriesThatCannotBeCollectedAreReportedOnceAndNeverHandedOff) {
  fs::create_directory(Dir.Path() / "folder.txt");
  WriteFileContent(Dir.Path() / "readonly.txt", "r");
  ASSERT_TRUE(SetFileAttributes(Dir.Path() / "readonly.txt", FILE_ATTRIBUTE_READONLY));
  std::vector<std::string> Refused = {"folder.txt", "readonly.txt"};
  std::error_code LinkError;
  WriteFileContent(Dir.Path() / "target.dat", "t");
  fs::create_symlink(Dir.Path() / "target.dat", Dir.Path() / "link.txt", LinkError);
  if (!LinkError) Refused.push_back("link.txt");  // a system may not let us make links
  std::vector<std::string> Stored;
  Start(Dir.Path(), [&](THeldFiles& Files) {
    for (auto& File : Files) {
      Stored.push_back(Utf8(File->Path().filename()));
      File->DeleteAndClose();
    }
    return TFileErrors{};
  });
  WriteFileContent(Dir.Path() / "plain.txt", "p");
  ASSERT_TRUE(
      ServeUntil([&] { return !Stored.empty() && Reports().size() >= Refused.size(); }, true))
      << ReportsText();
  ServeWithNameChanges(1000ms);
  EXPECT_EQ(Stored, std::vector<std::string>{"plain.txt"});
  EXPECT_EQ(Reports().size(), Refused.size()) << ReportsText();
  for (const std::string& Name : Refused)
    EXPECT_EQ(ReportsWith({Name, "stays in the folder"}), 1u) << Name << ReportsText();
  ASSERT_TRUE(SetFileAttributes(Dir.Path() / "readonly.txt", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(ServeUntil([&] { return Stored.size() == 2; }, true)) << "writable now";
  EXPECT_EQ(Stored.back(), "readonly.txt");
}

// A file the program may not open for writing (another user's, on Linux, where the program is
// not root) is no held file: it is reported once and tried again only on its back-off, the rest
// goes on, and a change in place brings it at once.
TEST_F(WorkerDecisions, AFileThatMayNotBeOpenedForWritingIsReportedOnceAndCollectionGoesOn) {
  const fs::path Locked = Dir.Path() / "locked.txt";
  WriteFileContent(Locked, "locked");
  TFault Fault;
  Fault.Call = TSyscall::Open;
  Fault.PathFilter = "locked.txt";
  Fault.Error = TErrorKind::AccessDenied;
  Fault.Lasting = true;
  InjectFault(Fault);
  std::vector<std::string> Stored;
  Start(Dir.Path(), [&](THeldFiles& Files) {
    for (auto& File : Files) {
      Stored.push_back(Utf8(File->Path().filename()));
      File->DeleteAndClose();
    }
    return TFileErrors{};
  });
  WriteFileContent(Dir.Path() / "plain.txt", "p");
  ASSERT_TRUE(ServeUntil([&] { return !Stored.empty() && !Reports().empty(); }, true))
      << ReportsText();
  const int Opens = CallCount(TSyscall::Open);
  ServeWithNameChanges(1000ms);
  EXPECT_EQ(Stored, std::vector<std::string>{"plain.txt"});
  EXPECT_EQ(Reports().size(), 1u) << ReportsText();
  EXPECT_EQ(ReportsWith({"locked.txt", "may not open it for writing", "stays in the folder"}), 1u)
      << ReportsText();
  EXPECT_LE(CallCount(TSyscall::Open) - Opens, 5) << "not tried again and again";
  ClearFaults();
  WriteFileContent(Locked, "may be written now");
  ASSERT_TRUE(ServeUntil([&] { return Stored.size() == 2; }, true)) << "changed, it is collected";
  EXPECT_EQ(Stored.back(), "locked.txt");
}

// Whether this platform reports the closes of held files (Linux does; Windows has no such
// event and keeps the schedule).
bool ClosesReported(const fs::path& Dir) {
  const fs::path Probe = Dir / "probe.dat";
  WriteFileContent(Probe, "p");
  TChangeNotification Watch(Dir);
  const bool Reported = Watch.WatchCloses({Probe}) != TCloseWatch::None;
  fs::remove(Probe);
  return Reported;
}

// The lease on Name refused once, as the kernel refuses it while a close is still under way.
void RefuseLeaseOnce(const char* Name) {
  TFault StillHeld;
  StillHeld.Call = TSyscall::Lease;
  StillHeld.PathFilter = Name;
  StillHeld.Error = TErrorKind::InUse;
  InjectFault(StillHeld);
}

// Done in the folder while one file is held; none of it may make the worker look again.
struct TQuietCase {
  const char* What;
  std::function<void(const fs::path& Folder, const fs::path& Held)> Disturb;
};

// Held by another program, the file is looked at once when the worker meets it and once more
// for a writer that let go before its close was watched (and, held still, a few times more
// over about a second, for such a close still under way); then nothing until the writer closes
// it, and the scan that close brings (or a look soon after it) collects it.
TEST_F(WorkerDecisions, AHeldFileIsCollectedByTheScanItsCloseBringsAndNothingElseWakes) {
  if (!ClosesReported(Dir.Path())) GTEST_SKIP() << "no close events here; the schedule looks";
  const TQuietCase Cases[] = {
      {"nothing happens: the worker's own release tests wake nothing", [](auto&, auto&) {}},
      {"a file that is not held is rewritten in place, again and again",
       [](const fs::path& Folder, const fs::path&) {
         for (int I = 0; I < 50; ++I) WriteFileContent(Folder / "notes.log", std::to_string(I));
       }},
      {"someone else opens the held file and lets go again",
       [](const fs::path&, const fs::path& Held) {
         for (int I = 0; I < 20; ++I) std::ifstream(Held).get();
       }},
  };
  for (const TQuietCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Stop();
    worker_.reset();
    TTempDir Folder("worker-held");
    const fs::path Held = Folder.Path() / "held.txt";
    WriteFileContent(Held, "held");
    WriteFileContent(Folder.Path() / "notes.log", "not a text file");  // exists before the watch
    THolder Writer("write", Held);
    ASSERT_TRUE(Writer.WaitHolding());
    std::vector<fs::path> Stored;
    std::size_t ScansAtStore = 0;
    Start(Folder.Path(), [&](THeldFiles& Files) {
      ScansAtStore = worker_->Scans();
      for (auto& File : Files) {
        Stored.push_back(File->Path().filename());
        File->DeleteAndClose();
      }
      return TFileErrors{};
    });
    ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= 1; }, true));
    ASSERT_TRUE(WaitUntil([&] { return worker_->Scans() >= 2; })) << "the look for an early close";
    // A name change made just before the first scan may bring one more, and the early close
    // may have been under way at its look, which the looks after it are for.
    ServeUntilLooksStop();
    EXPECT_TRUE(Stored.empty()) << "held, it stays";
    const std::size_t Settled = worker_->Scans();
    Case.Disturb(Folder.Path(), Held);
    ServeFor(1000ms);
    EXPECT_EQ(worker_->Scans(), Settled) << "no listing while the writer holds the file";
    ASSERT_TRUE(Writer.Release());
    ASSERT_TRUE(ServeUntil([&] { return !Stored.empty(); }, false))
        << "collected after the close; scans " << worker_->Scans() << ", settled at " << Settled;
    EXPECT_EQ(Stored, std::vector<fs::path>{"held.txt"});
    // By the scan the close brought, or by one of the few looks after it: the kernel reports
    // the close a moment before it stops counting the writer's open.
    EXPECT_GE(ScansAtStore, Settled + 1);
    EXPECT_LE(ScansAtStore, Settled + 1 + 8) << "by the close's scan or the looks that follow it";
    Stop();
    EXPECT_TRUE(Reports().empty()) << ReportsText();
  }
}

// Many held files, more than the close watch used to keep descriptors for: within the descriptor
// limit every one is watched, and the worker makes no timed look at all while they are held.
TEST_F(WorkerDecisions, ManyHeldFilesAreWatchedWithNoTimedLooks) {
  if (!ClosesReported(Dir.Path())) GTEST_SKIP() << "no close events here; the schedule looks";
  constexpr std::size_t Count = 300;
  if (OpenFileLimit() / 8 < Count) GTEST_SKIP() << "the descriptor limit is too low here";
  std::vector<std::unique_ptr<std::ofstream>> Writers;
  for (std::size_t I = 0; I < Count; ++I)
    Writers.push_back(
        std::make_unique<std::ofstream>(Dir.Path() / ("held" + std::to_string(I) + ".txt")));
  std::size_t Stored = 0;
  Start(Dir.Path(), [&](THeldFiles& Files) {
    for (auto& File : Files) File->DeleteAndClose();
    Stored += Files.size();
    return TFileErrors{};
  });
  ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= 1; }, true));
  ASSERT_TRUE(WaitUntil([&] { return worker_->Scans() >= 2; })) << "the look for an early close";
  ServeUntilLooksStop();
  const std::size_t Settled = worker_->Scans();
  ServeFor(1000ms);
  EXPECT_EQ(worker_->Scans(), Settled) << "timed looks while every held file is watched";
  Writers.clear();
  EXPECT_TRUE(ServeUntil([&] { return Stored == Count; }, false)) << Stored << " collected";
}

// A held file costs nothing until its own close: new files coming and going make scans, and
// those neither test, nor look at, nor watch again the files still held, whose listing shows
// them unchanged. Each file's own close still brings it in, and only it.
TEST_F(WorkerDecisions, HeldFilesCostTheScansOfOtherFilesNothingUntilTheirOwnClose) {
  if (!ClosesReported(Dir.Path())) GTEST_SKIP() << "no close events here; the schedule looks";
  constexpr int Count = 200;
  if (OpenFileLimit() / 8 < static_cast<std::size_t>(Count))
    GTEST_SKIP() << "the descriptor limit is too low here";
  std::vector<std::unique_ptr<std::ofstream>> Writers;
  for (int I = 0; I < Count; ++I)
    Writers.push_back(
        std::make_unique<std::ofstream>(Dir.Path() / ("held" + std::to_string(I) + ".txt")));
  std::vector<fs::path> Stored;
  StartCollecting(Stored);
  ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= 1; }, true));
  ServeUntilLooksStop();
  ASSERT_TRUE(Stored.empty()) << "held, they stay";
  const TSyscall Kinds[] = {TSyscall::GetAttributes, TSyscall::Lease, TSyscall::Watch,
                            TSyscall::Open};
  const char* Names[] = {"looks", "leases", "watch calls", "opens"};
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE("new file " + std::to_string(Round));
    ClearFaults();  // the counts start again
    const std::size_t Before = worker_->Scans();
    const std::string Name = "new" + std::to_string(Round) + ".txt";
    WriteFileContent(Dir.Path() / Name, "new");
    ASSERT_TRUE(ServeUntil([&] { return !Stored.empty() && Stored.back() == Name; }, false));
    ServeUntilLooksStop();
    const int Scans = static_cast<int>(worker_->Scans() - Before);
    ASSERT_GE(Scans, 1);
    // The new file's own calls, and the listing's look at the folder: a few a scan, never one
    // a held file.
    for (std::size_t Kind = 0; Kind < std::size(Kinds); ++Kind)
      EXPECT_LE(CallCount(Kinds[Kind]), 10 + 4 * Scans)
          << Names[Kind] << " in " << Scans << " scans with " << Count << " files held";
  }
  // Each let-go brings its own file in, and the others stay.
  for (int I = 0; I < 3; ++I) {
    Writers[static_cast<std::size_t>(I)].reset();
    const fs::path Name = "held" + std::to_string(I) + ".txt";
    ASSERT_TRUE(ServeUntil([&] { return Stored.back() == Name; }, false)) << Name;
  }
  ServeFor(1000ms);
  EXPECT_EQ(Stored.size(), 2u + 3u) << "only the files let go";
  Writers.clear();
  EXPECT_TRUE(ServeUntil([&] { return Stored.size() == 2u + Count; }, false))
      << Stored.size() << " collected";
}

// The writer lets go at an instant of its file's close watch, and no name change follows: only
// the close, or the looks after the watch begins, can bring the file in.
// - inotify merges an event into an identical one queued last, so the worker's own test of a
//   held file must leave nothing that the writer's close could merge into: the writer lets go
//   right after the worker's second test of the file, as the worker renews the file's watch.
// - A writer's close may come just before the close watch begins, and the kernel queues a close
//   before the closer's hold on the file is gone: the writer lets go as its file's watch is set
//   up, and the look for a close before the watch still finds it held, once. No close event
//   will come; the looks after the fresh watch's own find it free.
TEST_F(WorkerDecisions, AWriterThatLetsGoAtAnInstantOfItsCloseWatchIsStillCollected) {
  if (!ClosesReported(Dir.Path())) GTEST_SKIP() << "no close events here; the schedule looks";
  struct TInstant {
    const char* What;
    int WatchCall;     // the file's watch call the writer lets go at
    bool RefuseLease;  // the look just after still finds the file held
  };
  const TInstant Instants[] = {
      {"right after the worker's own test, as the watch is renewed", 2, false},
      {"as the watch begins, its look finding the file held", 1, true},
  };
  for (const TInstant& Instant : Instants) {
    SCOPED_TRACE(Instant.What);
    const fs::path Held = Dir.Path() / "held.txt";
    WriteFileContent(Held, "held");
    THolder Writer("write", Held);
    ASSERT_TRUE(Writer.WaitHolding());
    TFault LetGoHere;
    LetGoHere.Call = TSyscall::Watch;
    LetGoHere.PathFilter = "held.txt";
    LetGoHere.Nth = Instant.WatchCall;
    LetGoHere.Fails = false;
    std::atomic<bool> LetGo{false};
    LetGoHere.Before = [&] {
      LetGo = Writer.Release();
      if (Instant.RefuseLease) RefuseLeaseOnce("held.txt");
    };
    InjectFault(LetGoHere);
    std::vector<fs::path> Stored;
    StartCollecting(Stored);
    ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= 1; }, true));
    EXPECT_TRUE(ServeUntil([&] { return !Stored.empty(); }, false)) << "the close went unseen";
    EXPECT_TRUE(LetGo) << "the writer let go at that instant";
    EXPECT_EQ(Stored, std::vector<fs::path>{"held.txt"});
    Stop();
    worker_.reset();
    ClearFaults();
  }
}

// A held file's close queued just as a name change wakes the worker: the re-arm before the
// listing drops it, and the file is still held at its test (the closer's hold is not gone yet).
// Here the writer lets go, and another file is made, as the worker renews the watch of a
// remembered entry after the scan, so that both wait for the worker's next wake.
TEST_F(WorkerDecisions, AHeldFilesCloseThatComesWithANameChangeIsNotLost) {
  if (!ClosesReported(Dir.Path())) GTEST_SKIP() << "no close events here; the schedule looks";
  const fs::path Held = Dir.Path() / "held.txt";
  WriteFileContent(Held, "held");
  THolder Writer("write", Held);
  ASSERT_TRUE(Writer.WaitHolding());
  std::vector<fs::path> Stored;
  StartCollecting(Stored);
  ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= 2; }, true));
  ServeUntilLooksStop();
  TFault Renewal;
  Renewal.Call = TSyscall::Watch;
  Renewal.PathFilter = "refused.txt";
  Renewal.Fails = false;
  std::atomic<bool> LetGo{false};
  Renewal.Before = [&] {
    LetGo = Writer.Release();
    RefuseLeaseOnce("held.txt");
    WriteFileContent(Dir.Path() / "another.log", "a name change");
  };
  // A read-only match is remembered, and its watch set up after the scan that meets it. It is
  // made read-only before it is moved in: a scan that met it writable would take it.
  TTempDir Outside("worker-outside");
  WriteFileContent(Outside.Path() / "refused.txt", "read-only");
  fs::permissions(Outside.Path() / "refused.txt",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  InjectFault(Renewal);
  fs::rename(Outside.Path() / "refused.txt", Dir.Path() / "refused.txt");
  EXPECT_TRUE(ServeUntil([&] { return !Stored.empty(); }, false)) << "the close was lost";
  EXPECT_TRUE(LetGo) << "the writer let go as the remembered entry's watch was renewed";
  EXPECT_EQ(Stored, std::vector<fs::path>{"held.txt"});
}

#ifndef _WIN32
// Whether the thread Id of this process is blocked in an open (the kernel's own view of it).
bool WaitsInOpen(long Id) {
  if (Id == 0) return false;
  std::ifstream Call("/proc/self/task/" + std::to_string(Id) + "/syscall");
  long Number = -1;
  return Call >> Number && Number == SYS_openat;
}

// The archive's records, key to contents.
std::map<std::string, std::string> ArchivedIn(const fs::path& Folder) {
  TClientDataSet DataSet;
  DataSet.FileName = Folder / ArchiveFileName;
  DataSet.Open();
  std::map<std::string, std::string> Found;
  for (DataSet.First(); !DataSet.Eof(); DataSet.Next())
    Found[DataSet.Fields[KeyField].AsString()] = DataSet.Fields[ContentsField].AsString();
  DataSet.Close();
  return Found;
}

// A step of the real store, and another program rewriting the text file in place just before
// it: its open breaks the store's lease, so the store keeps the file, and it writes once the
// store lets go. Whatever the instant, the rewritten contents are archived and the file goes,
// with no name change to help.
struct TRewriteInstant {
  const char* What;
  TSyscall Call;
  const char* PathFilter;
};

TEST_F(WorkerDecisions, AFileRewrittenInPlaceWhileItIsStoredIsCollectedOnceItsWriterLetsGo) {
  const TRewriteInstant Instants[] = {
      {"as its bytes are read", TSyscall::Read, "notes.txt"},
      {"as the archive is made durable", TSyscall::Flush, ArchiveFileName},
      {"as its name goes aside", TSyscall::Rename, "notes.txt"},
      {"as it is deleted", TSyscall::Delete, ".del"},
  };
  for (const TRewriteInstant& Instant : Instants) {
    for (const bool Slow : {false, true}) {
      SCOPED_TRACE(testing::Message() << Instant.What << (Slow ? ", a slow writer" : ""));
      Stop();
      worker_.reset();
      ClearFaults();
      TTempDir Folder("worker-rewrite");
      std::unique_ptr<TClientDataSet> HoldDataSet;
      PrepareArchive(HoldDataSet, Folder.Path());
      const fs::path Text = Folder.Path() / "notes.txt";
      WriteFileContent(Text, "first");
      std::thread Writer;
      std::atomic<bool> Written{false}, Opened{false};
      std::atomic<long> Thread{0};
      TFault Fault;
      Fault.Call = Instant.Call;
      Fault.PathFilter = Instant.PathFilter;
      Fault.Fails = false;
      Fault.Before = [&] {
        // Turned away at once, yet the lease is broken: the writer below waits for it.
        const int Breaker = ::open(Text.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (Breaker >= 0) ::close(Breaker);
        Writer = std::thread([&] {
          Thread = ::syscall(SYS_gettid);
          // As a shell's ">" does: at the deletion the name is aside, and a new file is made.
          const int Fd = ::open(Text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          Opened = true;
          if (Fd < 0) return;
          if (Slow) std::this_thread::sleep_for(50ms);  // a writer still busy as the store ends
          const std::string Contents = "rewritten";
          EXPECT_EQ(::write(Fd, Contents.data(), Contents.size()),
                    static_cast<ssize_t>(Contents.size()));
          ::close(Fd);
          Written = true;
        });
        // The store goes on once the writer's open has found the file and waits for the lease
        // (or, where the name is aside, has made a new file), never while it may still be on
        // its way: which file it writes is then the instant's, not the scheduler's.
        EXPECT_TRUE(WaitUntil([&] { return Opened || WaitsInOpen(Thread); }));
      };
      InjectFault(Fault);
      Start(Folder.Path(),
            [&](THeldFiles& Files) { return StoreTextFiles(*HoldDataSet, std::move(Files)); });
      ASSERT_TRUE(ServeUntil([&] { return Writer.joinable(); }, true)) << "the fault struck";
      const bool Collected = ServeUntil([&] { return Written && !fs::exists(Text); }, false);
      Writer.join();
      Stop();
      EXPECT_TRUE(Collected) << "the rewritten file stays";
      EXPECT_EQ(ArchivedIn(Folder.Path())[ArchiveKey(Text)], "rewritten");
      EXPECT_TRUE(Reports().empty()) << ReportsText();
      HoldDataSet.reset();
    }
  }
}
#endif

// A second writer takes the file between the scan's start and its release test, after the
// first writer's close brought the scan: its open is seen, and its close, which pairs with it,
// must still count as the let-go it is.
TEST_F(WorkerDecisions, AWriterThatTookTheFileJustBeforeItsTestIsStillSeenToLetGo) {
  if (!ClosesReported(Dir.Path())) GTEST_SKIP() << "no close events here; the schedule looks";
  const fs::path Held = Dir.Path() / "held.txt";
  WriteFileContent(Held, "held");
  THolder First("write", Held);
  ASSERT_TRUE(First.WaitHolding());
  std::atomic<bool> FirstGone{false}, SecondIn{false};
  std::unique_ptr<std::ofstream> Second;
  TFault AtTest;
  AtTest.Call = TSyscall::Lease;
  AtTest.PathFilter = "held.txt";
  AtTest.Lasting = true;
  AtTest.Fails = false;
  AtTest.Before = [&] {
    if (!FirstGone || SecondIn) return;
    Second = std::make_unique<std::ofstream>(Held, std::ios::app);
    SecondIn = true;
  };
  InjectFault(AtTest);
  std::vector<fs::path> Stored;
  StartCollecting(Stored);
  ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= 1; }, true));
  ASSERT_TRUE(WaitUntil([&] { return worker_->Scans() >= 2; })) << "the look for an early close";
  FirstGone = true;
  ASSERT_TRUE(First.Release());
  ASSERT_TRUE(ServeUntil([&] { return SecondIn.load(); }, false)) << "the close brought a scan";
  EXPECT_TRUE(Stored.empty()) << "held by the second writer";
  Second.reset();
  EXPECT_TRUE(ServeUntil([&] { return !Stored.empty(); }, false)) << "the close went unseen";
  EXPECT_EQ(Stored, std::vector<fs::path>{"held.txt"});
}

// The close event is queued before the closing program's hold on the file is gone, so the scan
// it brings may find the file held still: here the lease is refused once, as the kernel does
// within that instant.
TEST_F(WorkerDecisions, AFileStillHeldAsItsCloseIsSeenIsLookedAtAgainSoon) {
  if (!ClosesReported(Dir.Path())) GTEST_SKIP() << "no close events here; the schedule looks";
  const fs::path Held = Dir.Path() / "held.txt";
  WriteFileContent(Held, "held");
  THolder Writer("write", Held);
  ASSERT_TRUE(Writer.WaitHolding());
  std::vector<fs::path> Stored;
  StartCollecting(Stored);
  ASSERT_TRUE(ServeUntil([&] { return worker_->Scans() >= 1; }, true));
  ASSERT_TRUE(WaitUntil([&] { return worker_->Scans() >= 2; })) << "the look for an early close";
  TFault StillHeld;
  StillHeld.Call = TSyscall::Lease;
  StillHeld.PathFilter = "held.txt";
  StillHeld.Error = TErrorKind::InUse;
  std::atomic<bool> Refused{false};
  StillHeld.Before = [&] { Refused = true; };
  InjectFault(StillHeld);
  ASSERT_TRUE(Writer.Release());
  EXPECT_TRUE(ServeUntil([&] { return !Stored.empty(); }, false)) << "left to a close to come";
  EXPECT_TRUE(Refused) << "the scan the close brought found it held";
  EXPECT_EQ(Stored, std::vector<fs::path>{"held.txt"});
}

// By default a scan hands off as many files at once as may be open together.
TEST_F(WorkerDecisions, AScanHandsOffItsFreeFilesInAsFewHandOffsAsTheLimitAllows) {
  constexpr std::size_t Count = 300;
  for (std::size_t I = 0; I < Count; ++I)
    WriteFileContent(Dir.Path() / ("f" + std::to_string(I) + ".txt"), "x");
  const std::size_t Limit = TTextFileProcessor::DefaultBatchLimit();
  EXPECT_LE(Limit, TTextFileProcessor::MaxBatch);
  std::vector<std::size_t> Batches;
  std::size_t Stored = 0;
  Start(Dir.Path(), [&](THeldFiles& Files) {
    Batches.push_back(Files.size());
    for (auto& File : Files) File->DeleteAndClose();
    Stored += Files.size();
    return TFileErrors{};
  });
  ASSERT_TRUE(ServeUntil([&] { return Stored >= Count; }, true)) << Stored;
  // The first hand-off after the start is small, and each next one twice the last.
  std::vector<std::size_t> Expected;
  for (std::size_t Left = Count, Next = std::min(TTextFileProcessor::FirstBatch, Limit); Left > 0;
       Next = std::min(Next * 2, Limit)) {
    Expected.push_back(std::min(Next, Left));
    Left -= Expected.back();
  }
  EXPECT_EQ(Batches, Expected) << "limit " << Limit;
}

// A start killed again at once must still have committed something: the first hand-off is
// small. And no hand-off holds more bytes than a store can commit in well under a second: a
// larger file is handed off alone, after the small ones, which it never holds back.
TEST_F(WorkerDecisions, HandOffsAreBoundedInBytesAndALargeFileGoesAloneAfterTheSmallOnes) {
  const fs::path Large = Dir.Path() / "large.txt";
  { std::ofstream(Large).put('x'); }
  fs::resize_file(Large, TTextFileProcessor::MaxBatchBytes + 1);  // sparse: costs no disk
  std::set<fs::path> Small;
  for (int I = 0; I < 5; ++I) {
    Small.insert(Dir.Path() / ("small" + std::to_string(I) + ".txt"));
    WriteFileContent(*Small.rbegin(), "small");
  }
  std::vector<std::set<fs::path>> Batches;
  std::size_t Stored = 0;
  Start(Dir.Path(), [&](THeldFiles& Files) {
    Batches.emplace_back();
    for (auto& File : Files) {
      Batches.back().insert(File->Path());
      File->DeleteAndClose();
    }
    Stored += Files.size();
    return TFileErrors{};
  });
  ASSERT_TRUE(ServeUntil([&] { return Stored >= Small.size() + 1; }, true)) << Stored;
  ASSERT_EQ(Batches.size(), 2u);
  EXPECT_EQ(Batches[0], Small) << "the small files first, together";
  EXPECT_EQ(Batches[1], std::set<fs::path>{Large}) << "then the large one alone";
}

// The disk is never filled: a file that would leave less than the reserve free is not started,
// is reported once with its size and the space free, and is collected once room comes, while
// the others go on.
TEST_F(WorkerDecisions, AFileTheDiskHasNoRoomForWaitsAloneAndIsCollectedOnceRoomComes) {
  const fs::path Big = Dir.Path() / "big.txt", Small = Dir.Path() / "small.txt";
  WriteFileContent(Big, std::string(1000, 'b'));
  WriteFileContent(Small, "small");
  constexpr std::uint64_t Total = 100ull << 30;  // the reserve: 1 GiB, less than 5 % of it
  // Asked for on the worker's thread until the worker stops, which an early end of the body
  // leaves to TearDown: shared, it outlives the body.
  const auto Free = std::make_shared<std::atomic<std::uint64_t>>((1ull << 30) + 100);
  std::vector<fs::path> Stored;
  Start(
      Dir.Path(),
      [&](THeldFiles& Files) {
        for (auto& File : Files) {
          Stored.push_back(File->Path().filename());
          File->DeleteAndClose();
        }
        return TFileErrors{};
      },
      TTextFileProcessor::DefaultBatchLimit(),
      [Free]() -> std::optional<TDiskSpace> {
        return TDiskSpace{Free->load(), Total};
      });
  ASSERT_TRUE(ServeUntil([&] { return !Stored.empty() && !Reports().empty(); }, true))
      << ReportsText();
  ServeWithNameChanges(600ms);
  EXPECT_EQ(Stored, std::vector<fs::path>{"small.txt"}) << "the small one is not held back";
  ASSERT_EQ(Reports().size(), 1u) << "reported once, however often it is tried" << ReportsText();
  EXPECT_EQ(ReportsWith({"big.txt", "1000 bytes", "1024 MiB free", "once there is room"}), 1u)
      << ReportsText();
  *Free = 2ull << 30;
  ASSERT_TRUE(ServeUntil([&] { return Stored.size() == 2; }, false)) << "no name change needed";
  EXPECT_EQ(Stored.back(), "big.txt");
}

// The reserve holds for every store admitted and not ended: what a store in steps still has to
// write (Promised) is not room, and a file that would take it waits, reported with figures that
// add up, until that store's end gives the room back.
TEST_F(WorkerDecisions, WhatAStoreUnderWayStillHasToWriteIsNotRoom) {
  WriteFileContent(Dir.Path() / "small.txt", std::string(1500, 's'));
  constexpr std::uint64_t Total = 20ull << 20;
  const std::uint64_t Reserve = TTextFileProcessor::ReserveOf({0, Total});  // 5 % of it
  // Asked for on the worker's thread until it stops: shared, it outlives the body.
  const auto Promised = std::make_shared<std::atomic<std::uint64_t>>(2000);
  std::vector<fs::path> Stored;
  Start(
      Dir.Path(),
      [&](THeldFiles& Files) {
        for (auto& File : Files) {
          Stored.push_back(File->Path().filename());
          File->DeleteAndClose();
        }
        return TFileErrors{};
      },
      TTextFileProcessor::DefaultBatchLimit(),
      [Promised, Reserve]() -> std::optional<TDiskSpace> {
        return TDiskSpace{Reserve + 3000, Total, Promised->load()};
      });
  ASSERT_TRUE(ServeUntil([&] { return !Reports().empty(); }, true));
  EXPECT_TRUE(Stored.empty());
  const std::string Free = std::to_string(Reserve + 3000), Kept = std::to_string(Reserve);
  EXPECT_EQ(ReportsWith({"small.txt", "(1500 bytes)", "the disk has " + Free + " bytes free",
                         "always leaves " + Kept + " bytes free",
                         "2000 bytes are still to be written by the stores under way",
                         "which leaves 1000 bytes for it"}),
            1u)
      << Reports().front();
  *Promised = 0;
  ASSERT_TRUE(ServeUntil([&] { return !Stored.empty(); }, false)) << "taken once the room is back";
}

// No false "no room": a large file is weighed at its turn, once the small files of its scan are
// archived (their text files go, and their room with them), and neither the file being stored in
// steps (still in the folder while its steps fill the disk) nor a second large file that waits
// for that store is weighed against it at all.
TEST_F(WorkerDecisions, ALargeFileIsWeighedAtItsTurnAndASecondOneWaitsUnreported) {
  constexpr std::uint64_t MiB = 1ull << 20, Total = 100ull << 30;  // the reserve: 1 GiB
  for (const char* Name : {"big1.txt", "big2.txt"}) {
    WriteFileContent(Dir.Path() / Name, "");
    fs::resize_file(Dir.Path() / Name, 65 * MiB);  // sparse: larger than one hand-off
  }
  for (int I = 0; I < 10; ++I)
    WriteFileContent(Dir.Path() / ("small" + std::to_string(I) + ".txt"), std::string(MiB, 's'));
  std::unique_ptr<TExclusiveFile> Pending;
  std::vector<fs::path> Stored;
  bool LetGo = false;
  // Room for one large file, or for the small ones and one large one in turn; while the first
  // is stored in steps, its steps take most of it. The worker asks for the room outside any
  // hand-off, also while it stops after the body has ended, so the figure outlives the body.
  auto Free = std::make_shared<std::atomic<std::uint64_t>>((1ull << 30) + 70 * MiB);
  Start(
      Dir.Path(),
      [&](THeldFiles& Files) {
        TFileErrors Answer;
        for (auto& File : Files) {
          if (File->FileSize() > 64 * MiB) {
            EXPECT_FALSE(Pending) << "a second large one while the first is pending";
            Pending = std::move(File);
            Answer.push_back({Pending->Path(), nullptr});
            *Free = (1ull << 30) + 10 * MiB;
            continue;
          }
          Stored.push_back(File->Path().filename());
          File->DeleteAndClose();
        }
        return Answer;
      },
      TTextFileProcessor::DefaultBatchLimit(),
      [Free]() -> std::optional<TDiskSpace> {
        return TDiskSpace{Free->load(), Total};
      },
      [&](bool) -> std::optional<TFileErrors> {
        if (!LetGo || !Pending) return std::nullopt;
        *Free = (1ull << 30) + 70 * MiB;
        Stored.push_back(Pending->Path().filename());
        Pending->DeleteAndClose();
        Pending.reset();
        return TFileErrors{};
      });
  ASSERT_TRUE(ServeUntil([&] { return Pending != nullptr; }, true));
  EXPECT_EQ(Stored.size(), 10u) << "the small ones first";
  ServeWithNameChanges(500ms);
  EXPECT_TRUE(Reports().empty()) << Reports().front();
  LetGo = true;
  ASSERT_TRUE(ServeUntil([&] { return Stored.size() == 12; }, true));
  EXPECT_TRUE(Reports().empty()) << Reports().front();
}

// Files that arrive while a store runs are not left to one hand-off each: the next scan finds
// them all and hands them off together.
TEST_F(WorkerDecisions, FilesArrivingDuringAStoreAreGatheredIntoTheNextHandOff) {
  constexpr std::size_t Arriving = 100;
  WriteFileContent(Dir.Path() / "first.txt", "x");
  std::vector<std::size_t> Batches;
  std::size_t Stored = 0;
  Start(Dir.Path(), [&](THeldFiles& Files) {
    Batches.push_back(Files.size());
    for (auto& File : Files) File->DeleteAndClose();
    if (Batches.size() == 1)
      for (std::size_t I = 0; I < Arriving; ++I)
        WriteFileContent(Dir.Path() / ("burst" + std::to_string(I) + ".txt"), "x");
    Stored += Files.size();
    return TFileErrors{};
  });
  ASSERT_TRUE(ServeUntil([&] { return Stored >= 1 + Arriving; }, true)) << Stored;
  EXPECT_EQ(Batches, (std::vector<std::size_t>{1, Arriving}));
}

// A store may leave a file pending, stored in steps through later hand-offs: a small file that
// arrives meanwhile is collected before it ends, the pending file is never tested again while
// our own store holds it, and closing meanwhile ends its store at once (Abandon) and leaves it
// in the folder. Its end, once let go, is taken as any store's answer.
TEST_F(WorkerDecisions, ASmallFileArrivingWhileAStoreIsPendingIsCollectedFirst) {
  enum TThen { LetGoAfter, WatchFailsThenLetGo, Closed };
  for (const TThen Then : {LetGoAfter, WatchFailsThenLetGo, Closed}) {
    SCOPED_TRACE(Then == Closed                ? "closed while pending"
                 : Then == WatchFailsThenLetGo ? "the watch fails, and the steps go on"
                                               : "let go after the small file");
    const bool Closing = Then == Closed;
    TTempDir Folder("pending");
    std::unique_ptr<TExclusiveFile> Large;
    std::vector<fs::path> Stored;
    bool LetGo = false;
    int Abandoned = 0;
    WriteFileContent(Folder.Path() / "large.txt", "large");
    Start(
        Folder.Path(),
        [&](THeldFiles& Files) {
          TFileErrors Answer;
          for (auto& File : Files) {
            if (File->Path().filename() == "large.txt") {
              EXPECT_FALSE(Large) << "handed again while its store is pending";
              Large = std::move(File);
              Answer.push_back({Large->Path(), nullptr});
              continue;
            }
            Stored.push_back(File->Path().filename());
            File->DeleteAndClose();
          }
          return Answer;
        },
        TTextFileProcessor::DefaultBatchLimit(), {},
        [&](bool Abandon) -> std::optional<TFileErrors> {
          if (Abandon) {
            ++Abandoned;
            Large.reset();
            return TFileErrors{};
          }
          if (!LetGo) return std::nullopt;
          Stored.push_back("large.txt");
          Large->DeleteAndClose();
          Large.reset();
          return TFileErrors{};
        });
    ASSERT_TRUE(ServeUntil([&] { return Large != nullptr; }, true));
    WriteFileContent(Folder.Path() / "small.txt", "small");
    ASSERT_TRUE(ServeUntil([&] { return !Stored.empty(); }, false));
    EXPECT_EQ(Stored, (std::vector<fs::path>{"small.txt"}));
    EXPECT_TRUE(Large) << "still pending";
    if (Closing) {
      Stop();
      EXPECT_EQ(Abandoned, 1);
      EXPECT_FALSE(Large);
      EXPECT_TRUE(fs::exists(Folder.Path() / "large.txt"));
    } else {
      if (Then == WatchFailsThenLetGo) {
        // The watch cannot be renewed nor set up again until the store is over.
        TFault Fault;
        Fault.Call = TSyscall::Watch;
        Fault.Lasting = true;
        InjectFault(Fault);
        NameChange();
        ASSERT_TRUE(ServeUntil([&] { return !Reports().empty(); }, false)) << "said at all";
      }
      LetGo = true;
      ASSERT_TRUE(ServeUntil([&] { return Stored.size() == 2; }, false));
      ClearFaults();
      EXPECT_EQ(Stored.back(), "large.txt");
      Stop();
      EXPECT_EQ(Abandoned, 0);
      EXPECT_FALSE(fs::exists(Folder.Path() / "large.txt"));
    }
    worker_.reset();
  }
}

}  // namespace

}  // namespace fp
