// The folder watcher: the worker thread and the release test.

#include "TextFileProcessu.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "files.h"
#include "folder.h"
#include "forms.h"
#include "sysutils.h"

// ---------------------------------------------------------------------------------------------
// The release test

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
  constexpr std::uint32_t Restored = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED |
                                     FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM;
  const bool Unchanged =
      LastAttributes == FILE_ATTRIBUTE_NORMAL || (LastAttributes & ~Restored) == 0;
  if (!Unchanged) {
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

namespace {

// While a match is held the folder is looked at again after these pauses, doubling up to a
// cap that keeps the wait for a released file well under a second yet costs next to nothing.
constexpr std::chrono::milliseconds FirstRetry{5};
constexpr std::chrono::milliseconds LastRetry{400};

// Files handed off together share one rewrite of the archive, which is what a burst costs.
// Each stays open until it is deleted, so the batch is kept well below descriptor limits.
constexpr std::size_t BatchSize = 64;

}  // namespace

TTextFileProcessor::TTextFileProcessor(bool CreateSuspended, std::filesystem::path Folder,
                                       TEvent& StopEvent, TStore Store)
    : TThread(CreateSuspended),
      folder_(std::move(Folder)),
      stopEvent_(StopEvent),
      store_(std::move(Store)) {}

void TTextFileProcessor::Execute() {
  std::unique_ptr<TChangeNotification> Watch;
  try {
    Watch = std::make_unique<TChangeNotification>(folder_);
  } catch (...) {
    // Without a watch nothing would ever be collected; say so rather than idle in silence.
    Report(std::current_exception());
    return;
  }
  std::optional<std::chrono::milliseconds> Retry;  // none: nothing held, no time limit
  for (;;) {
    const auto Woken = WaitForAny({Watch.get(), &stopEvent_}, Retry);
    if (Terminated()) return;
    if (Woken == 1u) continue;
    // Re-armed before the listing, the watch catches every name change made during the scan,
    // the stores' own deletions included, and so wakes us once more for it.
    Watch->Rearm();
    if (!Scan())
      Retry.reset();
    else if (Woken == 0u || !Retry)
      Retry = FirstRetry;  // a change: its writer may be about to let go
    else
      Retry = std::min(*Retry * 2, LastRetry);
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
