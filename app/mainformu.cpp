#include "app/mainformu.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "archive/SetAside.h"
#include "archive/TextArchive.h"
#include "format/pathbytes.h"
#include "platform/exceptions.h"
#include "platform/report.h"
#include "platform/storage.h"

namespace fp {

TForm1* Form1 = nullptr;
std::filesystem::path AppDir;
std::unique_ptr<TClientDataSet> HoldDataSet;
std::unique_ptr<TEvent> StopEvent;
std::unique_ptr<TTextFileProcessor> FileProcessor;
std::unique_ptr<TFolderLock> FolderLock;
int ExitCode = 0;

TForm1::TForm1() {
  Caption = L"File Processor";
  Left = 0;
  Top = 0;
  ClientWidth = 527;
  ClientHeight = 243;
}

namespace {

// Before anything in the folder is touched: two instances would take files from under each
// other's stores. A folder that cannot be locked at all raises here, reported like a failed
// preparation, and nothing is started. False when another instance holds the lock; that is
// reported, and the caller closes the window.
bool LockFolder() {
  FolderLock = TFolderLock::TryAcquire(AppDir);
  if (FolderLock) return true;
  ExitCode = 1;
  // Seen before the close request, which would otherwise take the box away unread.
  ShowExceptionAndWait(std::make_exception_ptr(
      Exception("Another File Processor is already watching " + QuotedPath(AppDir.parent_path()) +
                    "; this one ends without touching anything.",
                TErrorKind::InUse)));
  return false;
}

// What an earlier run left in the folder, and the archive. Only the lock holder may do this:
// the temp file of a running instance would go too.
void PrepareFolder() {
  // A leftover that cannot be removed is reported and costs nothing but its space.
  try {
    RemoveStaleTemporaries(AppDir / ArchiveFileName);
  } catch (...) {
    ShowException(std::current_exception());
  }
  PrepareArchive(HoldDataSet, AppDir);
  // What an earlier run set aside to delete and never deleted: removed where the archive holds
  // it, given its name back otherwise; those that must stay are reported together, this once.
  try {
    if (const auto Kept = SettleSetAsideFiles(*HoldDataSet, AppDir); Kept.Report)
      ShowException(Kept.Report);
  } catch (...) {
    ShowException(std::current_exception());
  }
}

// The folder watcher, wired to the archive; not started yet.
void CreateWorker() {
  StopEvent = std::make_unique<TEvent>(false, false);
  // A file another program opened during its store may be left under its aside name, when a
  // new file took its name meanwhile: it is settled after the store, as at start.
  // A large file is stored in steps between hand-offs (Pending), so that small files are
  // collected meanwhile.
  const auto SetAside = std::make_shared<TSetAsideFiles>(AppDir);
  const auto Pending = std::make_shared<TPendingStore>();
  // What the store in steps still has to write, as the last hand-off left it: the worker's room
  // counts it, so that files stored meanwhile never take the space it is about to fill.
  const auto Promised = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto Settle = [SetAside, Promised](const TStoreFailures& Failures) {
    Promised->store(HoldDataSet->StepsLeft());
    TStoreFailures Kept;
    for (const auto& Failure : Failures)
      if (Failure.second) Kept.push_back(Failure);  // not the one still being stored
    for (const auto& Report : SetAside->AfterStore(*HoldDataSet, Kept)) ShowException(Report);
  };
  FileProcessor = std::make_unique<TTextFileProcessor>(
      AppDir, *StopEvent,
      [Settle, Pending](TTextFileProcessor::THeldFiles& Files) {
        auto Failures = StoreTextFiles(*HoldDataSet, std::move(Files), Pending.get());
        Settle(Failures);
        return Failures;
      },
      TTextFileProcessor::DefaultBatchLimit(),
      [Promised]() {
        auto Space = DiskSpaceOf(AppDir);
        if (Space) Space->Promised = Promised->load();
        return Space;
      },
      [Settle, Pending, Promised](bool Abandon) {
        auto Failures = ContinueStore(*HoldDataSet, *Pending, Abandon);
        if (Failures)
          Settle(*Failures);
        else
          Promised->store(HoldDataSet->StepsLeft());
        return Failures;
      });
  // A hard link to the archive named like a text file must never be held: the store's own
  // open of the archive would fail for as long as it is.
  FileProcessor->LeaveAlone({HoldDataSet->FileName});
}

// The archive's index is read now, while the worker lists the folder and tests the first
// files, rather than by the first store after them: with a large archive and a backlog that
// is most of what a start does before its first commit. Reading writes nothing; an archive
// that cannot be read is reported by the store that meets it.
void ReadArchiveIndex() {
  try {
    HoldDataSet->Open();
    HoldDataSet->Close();
  } catch (...) {
  }
}

}  // namespace

void TForm1::FormCreate() {
  // The empty last element gives the folder its trailing separator.
  AppDir = Application->ExeName().parent_path() / "";
  if (!LockFolder()) {
    Close();
    return;
  }
  PrepareFolder();
  // Last, so that the worker never meets an unset folder or a half-prepared archive.
  CreateWorker();
  FileProcessor->Start();
  ReadArchiveIndex();
}

void TForm1::FormClose() {
  if (FileProcessor) {
    FileProcessor->Terminate();
    StopEvent->SetEvent();
    // Serves the hand-offs of a scan under way, so its free files are archived first.
    FileProcessor->WaitFor();
    FileProcessor.reset();
  }
  // Also after a failed preparation, which leaves the dataset open: releasing it then writes
  // nothing and cannot stop the program from ending.
  HoldDataSet.reset();
  // Last, so that the next instance never meets a folder this one still writes to.
  FolderLock.reset();
}

}  // namespace fp
