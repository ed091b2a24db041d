// The folder watcher: the worker thread and the release test.

#include "TextFileProcessu.h"

#include <cstdint>
#include <string>

#include "RetrySchedule.h"
#include "files.h"
#include "folder.h"
#include "report.h"
#include "sysutils.h"

// ---------------------------------------------------------------------------------------------
// The release test

bool AttributesNeedReset(std::uint32_t Attributes) {
  constexpr std::uint32_t Restored = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED |
                                     FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM;
  if (Attributes == INVALID_FILE_ATTRIBUTES || Attributes == FILE_ATTRIBUTE_NORMAL) return false;
  return (Attributes & ~Restored) != 0;
}

bool IsFileInUse(const std::filesystem::path& FileName) {
  // One letter per attribute the file has, always in the order A, C, D, H, R, S; at most six.
  std::string AttrLetters;
  // The bits behind the letters, kept to see whether the reset and restore would change
  // anything at all.
  std::uint32_t LastAttributes = INVALID_FILE_ATTRIBUTES;

  auto HasLetter = [&AttrLetters](char Letter) {
    return AttrLetters.find(AsciiUpperCase(Letter)) != std::string::npos;
  };

  auto CheckAttributes = [&](const std::filesystem::path& Path, char Letter) {
    const std::uint32_t Attributes = GetFileAttributes(Path);
    LastAttributes = Attributes;
    AttrLetters.clear();
    // Normal stands alone; the failure value has every bit set, so it lands here too.
    if (Attributes & FILE_ATTRIBUTE_NORMAL) return false;
    if (Attributes & FILE_ATTRIBUTE_ARCHIVE) AttrLetters += 'A';
    if (Attributes & FILE_ATTRIBUTE_COMPRESSED) AttrLetters += 'C';
    if (Attributes & FILE_ATTRIBUTE_DIRECTORY) AttrLetters += 'D';
    if (Attributes & FILE_ATTRIBUTE_HIDDEN) AttrLetters += 'H';
    if (Attributes & FILE_ATTRIBUTE_READONLY) AttrLetters += 'R';
    if (Attributes & FILE_ATTRIBUTE_SYSTEM) AttrLetters += 'S';
    return HasLetter(Letter);
  };

  auto RestoreAttributes = [&](const std::filesystem::path& Path) {
    // Read-only is never given back. Compressed and directory cannot be set this way; they are
    // passed all the same and have no effect.
    std::uint32_t Attributes = 0;
    if (HasLetter('A')) Attributes += FILE_ATTRIBUTE_ARCHIVE;
    if (HasLetter('C')) Attributes += FILE_ATTRIBUTE_COMPRESSED;
    if (HasLetter('D')) Attributes += FILE_ATTRIBUTE_DIRECTORY;
    if (HasLetter('H')) Attributes += FILE_ATTRIBUTE_HIDDEN;
    if (HasLetter('S')) Attributes += FILE_ATTRIBUTE_SYSTEM;
    SetFileAttributes(Path, Attributes);  // the result is ignored
  };

  if (CheckAttributes(FileName, 'R')) return FileExists(FileName);

  // Resetting to normal and writing back archive, hidden and system clears every other mark.
  // Where the file has no such mark (almost always) the two writes would change nothing, so
  // they are left out: the worker calls this back to back while a writer holds the file, and
  // each write costs a metadata update and briefly shows the file without its marks.
  if (AttributesNeedReset(LastAttributes)) {
    SetFileAttributes(FileName, FILE_ATTRIBUTE_NORMAL);  // the result is ignored
    RestoreAttributes(FileName);
  }

  // Exclusive: fails while any other program has the file open, for reading or for writing.
  auto File = TExclusiveFile::TryOpen(FileName);
  const bool InUse = File == nullptr;
  File.reset();  // released before answering, so that the caller can open it at once
  return InUse;
}

// ---------------------------------------------------------------------------------------------
// The worker

TTextFileProcessor::TTextFileProcessor(std::filesystem::path Folder, TEvent& StopEvent,
                                       TStore Store)
    : folder_(std::move(Folder)), stopEvent_(StopEvent), store_(std::move(Store)) {}

void TTextFileProcessor::Execute() {
  try {
    Collect();
  } catch (...) {
    // Collection has ended: say so rather than idle in silence. Rethrown so that
    // FatalException keeps it.
    Report(std::current_exception());
    throw;
  }
}

void TTextFileProcessor::Collect() {
  TChangeNotification Watch(folder_);
  TRetrySchedule Retry;
  for (;;) {
    const auto Woken = WaitForAny({&Watch, &stopEvent_}, Retry.Pause());
    if (Terminated()) return;
    if (Woken == 1u) continue;
    // Re-armed before the listing, the watch catches every name change made during the scan,
    // the stores' own deletions included, and so wakes us once more for it.
    Watch.Rearm();
    const bool AnyHeld = Scan();
    Retry.AfterScan(AnyHeld, Woken == 0u);
    if (Terminated()) return;
  }
}

bool TTextFileProcessor::Scan() {
  bool AnyHeld = false;
  std::vector<std::filesystem::path> Batch;
  TSearchRec sr;
  if (FindFirst(folder_ / "*.txt", faAnyFile, sr) == 0) {
    do {
      std::filesystem::path FileName = folder_ / sr.Name;
      // A folder is never released; it is handed off so that its failure is reported.
      const bool IsFolder = (sr.Attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (!IsFolder && IsFileInUse(FileName)) {
        AnyHeld = true;
        continue;
      }
      Batch.push_back(std::move(FileName));
      if (Batch.size() == BatchSize) HandOff(Batch);
    } while (FindNext(sr) == 0);
  }
  FindClose(sr);
  HandOff(Batch);
  return AnyHeld;
}

void TTextFileProcessor::HandOff(std::vector<std::filesystem::path>& Batch) {
  if (Batch.empty()) return;
  // Files that fail stay in the folder and a later scan tries them again.
  try {
    std::vector<std::exception_ptr> Failures;
    Synchronize([&] { Failures = store_(Batch); });
    for (const auto& Failure : Failures) Report(Failure);
  } catch (...) {
    Report(std::current_exception());
  }
  Batch.clear();
}

void TTextFileProcessor::Report(const std::exception_ptr& Error) {
  std::string Text = ExceptionText(Error);
  // A file that keeps failing would otherwise repeat its report at every scan.
  if (Text == lastReport_) return;
  lastReport_ = Text;
  ShowException(Error);
}
