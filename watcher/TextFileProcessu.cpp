// The folder watcher: the worker thread and the release test.

#include "watcher/TextFileProcessu.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "format/pathbytes.h"
#include "platform/descriptors.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/report.h"
#include "platform/sysutils.h"
#include "watcher/RetrySchedule.h"
#include "watcher/ScanDecision.h"

namespace fp {

// ---------------------------------------------------------------------------------------------
// The release test

bool AttributesNeedReset(std::uint32_t Attributes) {
  constexpr std::uint32_t Restored = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED |
                                     FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM;
  if (Attributes == INVALID_FILE_ATTRIBUTES || Attributes == FILE_ATTRIBUTE_NORMAL) return false;
  return (Attributes & ~Restored) != 0;
}

namespace {

// What the release test found: whether the file is in use and, when it is free, the file held.
// A read-only entry that is no file (a folder) counts as free yet holds nothing.
struct TRelease {
  bool InUse = true;
  std::unique_ptr<TExclusiveFile> File;
  std::optional<TErrorKind> Why;  // why the open failed, when it was tried
};

// Listed: the entry as the listing in progress has just described it, whose attributes stand
// for the test's own look (the listing read them a moment ago, as the test would).
TRelease ReleaseTest(const std::filesystem::path& FileName, const TSearchRec* Listed = nullptr) {
  // The marks the test recognises (archive, compressed, directory, hidden, read-only, system)
  // that the file has. None when the normal bit is set: it stands alone, and the failure
  // value, which has every bit set, lands here too.
  constexpr std::uint32_t Recognised = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED |
                                       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                                       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
  const std::uint32_t Attributes = Listed ? Listed->Attr : GetFileAttributes(FileName);
  const std::uint32_t Marks = (Attributes & FILE_ATTRIBUTE_NORMAL) ? 0 : Attributes & Recognised;

  // Never opened, so never held.
  if (Marks & FILE_ATTRIBUTE_READONLY) return {FileExists(FileName), nullptr, std::nullopt};

  // Resetting to normal and writing back archive, hidden and system clears every other mark;
  // read-only is never given back, and compressed and directory cannot be set this way (they
  // are passed all the same and have no effect). Where the file has no such mark (almost
  // always) the two writes would change nothing, so they are left out: each costs a metadata
  // update and briefly shows the file without its marks.
  if (AttributesNeedReset(Attributes)) {
    SetFileAttributes(FileName, FILE_ATTRIBUTE_NORMAL);             // the result is ignored
    SetFileAttributes(FileName, Marks & ~FILE_ATTRIBUTE_READONLY);  // the result is ignored
  }

  // Exclusive: fails while any other program has the file open, for reading or for writing.
  TRelease Result;
  try {
    Result.File = Listed ? TExclusiveFile::Open(FileName, *Listed) : TExclusiveFile::Open(FileName);
  } catch (const Exception& Error) {
    Result.Why = Error.Kind();
  }
  Result.InUse = Result.File == nullptr;
  return Result;
}

}  // namespace

bool IsFileInUse(const std::filesystem::path& FileName) { return ReleaseTest(FileName).InUse; }

std::unique_ptr<TExclusiveFile> HoldIfFree(const std::filesystem::path& FileName) {
  return ReleaseTest(FileName).File;
}

std::unique_ptr<TExclusiveFile> HoldIfFree(const std::filesystem::path& FileName,
                                           const TSearchRec& Listed) {
  return ReleaseTest(FileName, &Listed).File;
}

// ---------------------------------------------------------------------------------------------
// The worker

// What the listing shows of an entry; any difference means the entry changed.
struct TEntrySignature {
  std::uint64_t Size = 0;
  std::int64_t Time = 0;
  std::uint64_t Identity = 0;
  std::uint32_t Attr = 0;
  TEntryType Type = TEntryType::File;
  bool operator==(const TEntrySignature&) const = default;
};

namespace {

using TClock = TBackOff::TClock;

// The entries of the one folder, looked up for every entry of every scan, keyed by the file
// name alone (the folder is the same for all): a path object also keeps each of its
// components, several times the size of the string, and a short name needs no allocation.
// Hashed: a scan looks up every listed name, and a held file's name is all it costs there.
template <typename T>
using TNameMap = std::unordered_map<std::filesystem::path::string_type, T>;

std::filesystem::path::string_type NameOf(const std::filesystem::path& FileName) {
  return FileName.filename().native();
}

TEntrySignature SignatureOf(const TSearchRec& Rec) {
  return {Rec.Size, Rec.Time, Rec.Identity, Rec.Attr, Rec.Type};
}

// The reason as the error says it, without a final full stop, so that a sentence can go on.
std::string Reason(const std::exception_ptr& Error) {
  std::string Text = ExceptionText(Error);
  while (!Text.empty() && (Text.back() == '.' || Text.back() == ' ' || Text.back() == '\n'))
    Text.pop_back();
  return Text;
}

// What makes two failures the same problem: the cause for the platform's errors, whose texts
// may name a random temporary file; the text for any other error.
std::string ProblemOf(const std::exception_ptr& Error) {
  if (const auto Kind = ExceptionKind(Error))
    return "kind " + std::to_string(static_cast<int>(*Kind));
  return "text " + ExceptionText(Error);
}

std::string InSeconds(std::chrono::milliseconds Delay) {
  if (Delay < std::chrono::seconds(1)) return "in " + std::to_string(Delay.count()) + " ms";
  return "in " + std::to_string((Delay.count() + 500) / 1000) + " s";
}

// Why an entry can never be collected as it is, as the end of a report, or nothing when it may
// be. Links are never followed: their target may lie outside the folder.
std::optional<std::string> RefusalOf(const TSearchRec& Rec) {
  const std::string Stays = ". It stays in the folder; collection goes on.";
  if (Rec.Type == TEntryType::Link)
    return "it is a symbolic link, not a text file, and is not followed" + Stays;
  if (Rec.Type == TEntryType::Folder || (Rec.Attr & FILE_ATTRIBUTE_DIRECTORY))
    return "it is a folder, not a text file" + Stays;
  if (Rec.Type == TEntryType::Other)
    return "it is a pipe, socket or device, not a text file" + Stays;
  // The release test counts a read-only file as in use for as long as it exists.
  if (Rec.Attr & FILE_ATTRIBUTE_READONLY)
    return std::string(
        "it is read-only. It stays in the folder and is collected once it may be "
        "written; collection goes on.");
  return std::nullopt;
}

const std::string ArchiveKey = "archive\n", WatchKey = "watch\n", ListingKey = "listing\n",
                  RoomKey = "room\n";

}  // namespace

// The entries the worker could not collect, the archive's back-off and the problems reported.
struct TTextFileProcessor::TMemory {
  using TState = TRemembered;
  // What only an entry that failed or was reported needs; a burst's files, remembered as handed
  // until the next listing, have none.
  struct TTrouble {
    TBackOff Retry;
    std::string Problem;  // the key of its reported problem, if any
    bool NoRoom = false;  // waits for room: its report is the one of every such file
  };
  // A burst remembers every file it handed until the next listing, so an entry is kept small:
  // the signature is held field by field, without the padding that a TEntrySignature member would
  // bring, and the state, the kind and the mark share the room after the attributes.
  struct TEntry {
    std::uint64_t Size = 0;
    std::int64_t Time = 0;
    std::uint64_t Identity = 0;
    std::uint32_t Attr = 0;
    std::uint8_t Type = 0;  // a TEntryType
    TState State = TState::Handed;
    std::uint16_t Seen = 0;  // the listing that last showed it (TMemory::Listing)
    std::unique_ptr<TTrouble> Trouble;

    TEntrySignature Signature() const {
      return {Size, Time, Identity, Attr, static_cast<TEntryType>(Type)};
    }
    void SetSignature(const TEntrySignature& Shown) {
      Size = Shown.Size;
      Time = Shown.Time;
      Identity = Shown.Identity;
      Attr = Shown.Attr;
      Type = static_cast<std::uint8_t>(Shown.Type);
    }

    TBackOff& Retry() { return Own().Retry; }
    bool RetryDue(TClock::time_point Now) const { return !Trouble || Trouble->Retry.Due(Now); }
    const std::string& Problem() const {
      static const std::string None;
      return Trouble ? Trouble->Problem : None;
    }
    TTrouble& Own() {
      if (!Trouble) Trouble = std::make_unique<TTrouble>();
      return *Trouble;
    }
  };

  static_assert(sizeof(TEntry) <= 40, "an entry and its name fit a 112-byte map node");

  TNameMap<TEntry> Entries;
  std::uint16_t Listing = 0;    // the number of the listing in progress, or of the last one
  std::size_t ListedCount = 0;  // the entries it has shown so far
  // The files a hand-off took that had no entry of their own (nearly all of a burst's), as the
  // listing showed each, until the next listing tells whether they were deleted: kept as a flat
  // list, not as entries, since a map node costs almost twice as much and a burst hands off
  // every file of the folder. A name that has an entry is looked up there first.
  struct THanded {
    std::filesystem::path::string_type Name;
    TEntrySignature Signature;
  };
  std::deque<THanded> Handed;      // by the scan in progress, in hand-off order
  std::deque<THanded> LastHanded;  // by the last scan, sorted by name: read by this listing
  TBackOff ArchiveRetry, ListingRetry;
  std::set<std::string> Reported;
  // What the stores this scan admitted took when a file was found to wait for room: a figure of
  // the scan's one report of room.
  std::uint64_t RoomAhead = 0;
  // False once a look at every entry found none waiting for room, until one waits again: the
  // scans of a folder with thousands of held files pass over them for nothing otherwise.
  bool MaybeNoRoom = false;
  // The same for the entries left in the folder for a reason of their own (Waiting): set
  // wherever an entry fails or is refused.
  bool MaybeWaiting = false;
  std::vector<std::exception_ptr> Pending;  // reports not shown yet
  // The entries found held by this scan or the last ones: a close may have come just before
  // the test (the kernel queues the close before the closer lets go) or before the watch
  // began, so each is tested in every scan until the schedule's looks are over.
  std::set<std::filesystem::path::string_type> Settling;

  void ClearReports(const std::string& Prefix) {
    for (auto It = Reported.lower_bound(Prefix);
         It != Reported.end() && It->compare(0, Prefix.size(), Prefix) == 0;)
      It = Reported.erase(It);
  }
  // The entries of Folder left in it for a reason of their own: failed, not deleted, refused.
  std::vector<std::filesystem::path> Waiting(const std::filesystem::path& Folder) {
    std::vector<std::filesystem::path> Paths;
    // Not another name of the archive: each store would change it in place.
    for (auto It = Entries.begin(); MaybeWaiting && It != Entries.end(); ++It)
      if (It->second.State != TState::Handed && It->second.State != TState::Own &&
          It->second.State != TState::Held)
        Paths.emplace_back(Folder / It->first);
    MaybeWaiting = !Paths.empty();
    return Paths;
  }
  // Begins a listing: nothing is marked as listed yet, and what the last scan handed is looked
  // up by name.
  void BeginListing() {
    // Numbered, so that no pass over every entry marks them unlisted; on the wrap, one does.
    if (++Listing == 0) {
      for (auto& Entry : Entries) Entry.second.Seen = 0;
      Listing = 1;
    }
    ListedCount = 0;
    LastHanded = std::move(Handed);
    Handed.clear();
    std::sort(LastHanded.begin(), LastHanded.end(),
              [](const THanded& A, const THanded& B) { return A.Name < B.Name; });
  }
  // The remembered entry for the listing's Name, or Entries.end(). A file the last scan handed
  // with no entry of its own gets one now, as handed.
  TNameMap<TEntry>::iterator Find(const std::filesystem::path::string_type& Name) {
    const auto It = Entries.find(Name);
    if (It != Entries.end()) return It;
    const auto Was = std::lower_bound(
        LastHanded.begin(), LastHanded.end(), Name,
        [](const THanded& A, const std::filesystem::path::string_type& B) { return A.Name < B; });
    if (Was == LastHanded.end() || Was->Name != Name) return It;
    return Remember(*Was);
  }
  // Ends a listing. What a complete one did not mark has vanished, and its problem with it. One
  // cut short leaves the entries it did not reach as they were: what was handed becomes entries,
  // this scan's first, so that an older look at a name never stands for a newer one.
  void EndListing(bool Complete) {
    // Every entry listed, none vanished: no pass over them.
    if (Complete && ListedCount != Entries.size()) {
      for (auto It = Entries.begin(); It != Entries.end();) {
        const auto Next = std::next(It);
        if (It->second.Seen != Listing) Forget(It);
        It = Next;
      }
    } else {
      for (const THanded& File : Handed) Remember(File);
      for (const THanded& File : LastHanded) Remember(File);
      Handed.clear();
    }
    LastHanded.clear();
  }
  // An entry for a handed file, unless its name has one already.
  TNameMap<TEntry>::iterator Remember(const THanded& File) {
    const auto [It, Added] = Entries.try_emplace(File.Name);
    if (Added) It->second.SetSignature(File.Signature);
    return It;
  }
  // The entry for FileName, remembered from now on as listed by this listing.
  TEntry& At(const std::filesystem::path& FileName) {
    TEntry& Entry = Entries[NameOf(FileName)];
    MarkListed(Entry);
    return Entry;
  }
  void MarkListed(TEntry& Entry) {
    if (Entry.Seen == Listing) return;
    Entry.Seen = Listing;
    ++ListedCount;
  }
  // Sets the entry's reported problem to Problem, forgetting another one it had.
  void SetProblem(TEntry& Entry, const std::string& Problem) {
    if (Entry.Trouble) Entry.Trouble->NoRoom = false;
    if (Entry.Problem() == Problem) return;
    if (!Entry.Problem().empty()) Reported.erase(Entry.Problem());
    Entry.Own().Problem = Problem;
  }
  // A file that waited for room and fits now no longer waits, whatever its test finds.
  void FitsNow(const std::filesystem::path::string_type& Name) {
    const auto At = Entries.find(Name);
    if (At != Entries.end() && At->second.Trouble) At->second.Trouble->NoRoom = false;
  }
  // The entry waits for room, reported with every other that does.
  void WaitsForRoom(TEntry& Entry) {
    SetProblem(Entry, {});
    Entry.Own().NoRoom = true;
    MaybeNoRoom = true;
  }
  void Forget(TNameMap<TEntry>::iterator It) {
    if (!It->second.Problem().empty()) Reported.erase(It->second.Problem());
    if (It->second.Seen == Listing) --ListedCount;
    Entries.erase(It);
  }
};

// The file a store left pending, as its hand-off named it.
struct TTextFileProcessor::TPending {
  std::filesystem::path::string_type Name;
  TEntrySignature Signature;
};

// What one scan found out, for the wait that follows it.
struct TTextFileProcessor::TScan {
  bool AnyHeld = false;
  std::vector<std::filesystem::path> Held;  // the matches tested and left: their writer holds them
  // The held matches not tested again (their close is still awaited), by name.
  std::vector<std::filesystem::path::string_type> Unchanged;
  std::optional<TClock::time_point> NextDue;  // the earliest retry that is waiting
  std::vector<TEntrySignature> Handing;       // the listing's signature of each file of the batch
  std::uint64_t Archived = 0;  // the bytes of the files the hand-offs archived (their text goes)

  void NoteDue(TClock::time_point At) {
    if (!NextDue || At < *NextDue) NextDue = At;
  }
};

namespace {
// The room left: the program's own files (archive, its temporary file, the watch, the window's
// connection) and whatever a library opens meanwhile.
constexpr std::size_t SpareDescriptors = 64;
}  // namespace

std::size_t TTextFileProcessor::DefaultBatchLimit() {
  const std::size_t Half = OpenFileLimit() / 2;
  return std::clamp<std::size_t>(Half > 2 * SpareDescriptors ? Half - SpareDescriptors : Half / 2,
                                 1, MaxBatch);
}

TTextFileProcessor::TTextFileProcessor(std::filesystem::path Folder, TEvent& StopEvent,
                                       TStore Store, std::size_t BatchLimit, TSpaceQuery Space,
                                       TContinue Continue)
    : folder_(std::move(Folder)),
      stopEvent_(StopEvent),
      store_(std::move(Store)),
      batchLimit_(std::max<std::size_t>(BatchLimit, 1)),
      space_(Space ? std::move(Space) : [Of = folder_] { return DiskSpaceOf(Of); }),
      continue_(std::move(Continue)),
      handOffLimit_(std::min(FirstBatch, batchLimit_)),
      memory_(std::make_unique<TMemory>()) {
  // Room for a batch's files and, as many again, for deleted files whose last close is still
  // under way, made once now: a burst would otherwise grow the table several times over.
  ReserveOpenFiles(2 * batchLimit_ + SpareDescriptors);
}

TTextFileProcessor::~TTextFileProcessor() {
  // The body uses the memory; it must end before the memory goes.
  Terminate();
  stopEvent_.SetEvent();
  WaitFor();
}

void TTextFileProcessor::Execute() {
  TBackOff WatchRetry;
  bool Recovering = false;
  while (!Terminated()) {
    try {
      Collect(Recovering);
      break;
    } catch (...) {
      const std::exception_ptr Error = std::current_exception();
      const auto Delay = WatchRetry.Failed(TClock::now());
      ReportOnce(WatchKey + ProblemOf(Error),
                 "The folder " + QuotedPath(folder_) + " cannot be watched: " + Reason(Error) +
                     ". Text files are not collected meanwhile; File Processor sets the watch "
                     "up again " +
                     InSeconds(Delay) + ".",
                 Error);
      ShowReports();
    }
    Recovering = true;
    // StopEvent ends the pause at once; Terminated is looked at above. A pending store goes on
    // meanwhile, a step at a time: it needs no watch.
    const auto Until = TClock::now() + WatchRetry.Delay();
    while (pending_ && !Terminated() && TClock::now() < Until) StepPending(false);
    WaitForAny({&stopEvent_},
               std::max(std::chrono::ceil<std::chrono::milliseconds>(Until - TClock::now()),
                        std::chrono::milliseconds(0)));
  }
  // Closing stays prompt whatever the size of a file being stored: its store ends here,
  // uncommitted, and the file stays in the folder.
  if (pending_) StepPending(true);
}

void TTextFileProcessor::Collect(bool ScanFirst) {
  TChangeNotification Watch(folder_);
  TRetrySchedule Retry;
  std::optional<TClock::time_point> NextDue;
  auto ScannedAt = TClock::now();
  bool ScanNow = ScanFirst;
  for (;;) {
    std::optional<std::size_t> Woken;
    // Between the steps of a pending store, with nothing to scan for: only the next step.
    bool Idle = false;
    if (!ScanNow) {
      const std::optional<std::chrono::milliseconds> Limit = PauseOf(Retry, NextDue, ScannedAt);
      // A held file's close (2) is a wake of its own: the file is tested again at once. While
      // a store is pending, a look without waiting: its next step follows.
      Woken = WaitForAny({&Watch, &stopEvent_, &Watch.Closes()},
                         pending_ ? std::optional(std::chrono::milliseconds(0)) : Limit);
      Idle = pending_ && !Woken && (!Limit || Limit->count() > 0);
      memory_->ClearReports(WatchKey);
    }
    ScanNow = false;
    if (Terminated()) return;
    if (Woken == 1u) {
      ++ignoredWakes_;
      if (!pending_) continue;
      Idle = true;
    }
    if (Idle) {
      // Over: whatever waited for it (another large file, the file itself) is looked at now.
      if (StepPending(false)) ScanNow = true;
      if (Terminated()) return;
      continue;
    }
    NextDue = ScanAndWatch(Watch, Retry, Woken);
    ScannedAt = TClock::now();
    if (Terminated()) return;
    // A step after every scan, so that files arriving all the time never hold it back.
    if (pending_ && StepPending(false)) ScanNow = true;
    if (Terminated()) return;
  }
}

std::optional<std::chrono::milliseconds> TTextFileProcessor::PauseOf(
    const TRetrySchedule& Retry, std::optional<TClock::time_point> NextDue,
    TClock::time_point ScannedAt) const {
  // The held schedule or the earliest retry, whichever comes first; rounded up, so that
  // the retry is due when the wait ends.
  std::optional<std::chrono::milliseconds> Limit = Retry.Pause();
  // Between steps the pause runs from the scan, not from each look.
  if (pending_ && Limit)
    Limit =
        std::max(*Limit - std::chrono::ceil<std::chrono::milliseconds>(TClock::now() - ScannedAt),
                 std::chrono::milliseconds(0));
  if (NextDue) {
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(*NextDue - TClock::now());
    const auto Due = std::max(Left, std::chrono::milliseconds(0));
    if (!Limit || Due < *Limit) Limit = Due;
  }
  return Limit;
}

std::optional<TClock::time_point> TTextFileProcessor::ScanAndWatch(
    TChangeNotification& Watch, TRetrySchedule& Retry, std::optional<std::size_t> Woken) {
  // A close of a held file queued while something else woke the worker: the re-arm drops it,
  // and the file may still be held when it is tested (the close is queued before the closer
  // lets go), so the scan counts as one after a close all the same.
  const bool Closed =
      Woken == 2u || WaitForAny({&Watch.Closes()}, std::chrono::milliseconds(0)).has_value();
  // Re-armed before the listing, the watch catches every name change made during the scan,
  // the stores' own deletions included, and so wakes us once more for it.
  // A watch that cannot be re-armed would wake us at once for ever, or never again.
  if (!Watch.Rearm()) throw EOSError("the watch could not be renewed", TErrorKind::IoError);
  TScan Result;
  Scan(Result, &Watch);
  ShowReports();
  // Watched from after the scan's tests on; a close between a test and this is what the
  // one look of a fresh watch is for. What was not tested keeps its watch as it stands.
  const TCloseWatch Closes = Watch.WatchCloses(Result.Held, Result.Unchanged);
  // A remembered entry may change in place, which is no name change: its own watch tells.
  Watch.WatchChanges(memory_->Waiting(folder_));
  Retry.AfterScan(Result.AnyHeld, Woken == 0u, Closes, Closed);
  // The looks after a close are over: what settled waits for its next close.
  if (!Retry.Pause()) memory_->Settling.clear();
  return Result.NextDue;
}

// What one scan carries from entry to entry: the batch it fills, the large files it leaves for
// last, the room as it looked at it once and the program's own files as they are now.
struct TTextFileProcessor::TPass {
  TScan& Result;
  const TClock::time_point Now;
  // The room is looked at once, as it changes little: what this scan may still store is the
  // free space less the reserve, what stores under way still have to write (a store in steps),
  // and what the files this scan admitted take (Ahead) until their hand-off archives them and
  // their text files go.
  const std::optional<TDiskSpace> Space;
  std::uint64_t Ahead = 0;
  THeldFiles Batch{};
  std::uint64_t BatchBytes = 0;
  // Handed off one by one, after the others.
  std::vector<std::pair<std::filesystem::path, TEntrySignature>> Large{};
  // The program's own files as they are now: the archive is replaced whole at times.
  std::vector<std::pair<std::uint64_t, const std::filesystem::path*>> Own{};

  std::uint64_t Room() const {
    if (!Space) return UINT64_MAX;
    const std::uint64_t Taken = ReserveOf(*Space) + Space->Promised + Ahead;
    return Space->Free > Taken ? Space->Free - Taken : 0;
  }
};

// One described entry of the listing, as the scan weighs it.
struct TTextFileProcessor::TListed {
  std::filesystem::path FileName;
  TEntrySignature Signature;
  const std::filesystem::path* OwnFile = nullptr;
  TNameMap<TMemory::TEntry>::iterator It{};  // its remembered entry, or Entries.end()
  std::optional<std::string> Refusal{};
};

void TTextFileProcessor::Scan(TScan& Result, const TChangeNotification* Watch) {
  TMemory& Memory = *memory_;
  const auto Now = TClock::now();
  if (!Memory.ListingRetry.Due(Now)) {
    Result.NoteDue(Memory.ListingRetry.NextTry());
    return;
  }
  TPass Pass{Result, Now, space_()};
  for (const auto& File : ownFiles_)
    if (const auto Identity = EntryIdentity(File)) Pass.Own.emplace_back(*Identity, &File);
  TSearchRec sr;
  if (Watch) sr.Known = LeftToItsClose(*Watch);
  ++scans_;
  Memory.BeginListing();
  int Answer = FindFirst(folder_ / "*.txt", faAnyFile, sr);
  for (; Answer == 0; Answer = FindNext(sr)) LookAt(Pass, sr);
  FindClose(sr);
  HandOffBatch(Pass);
  StoreLarge(Pass);
  EndScan(Pass, Answer);
}

decltype(TSearchRec::Known) TTextFileProcessor::LeftToItsClose(const TChangeNotification& Watch) {
  // A held match whose close is still awaited, the same file behind its name, is left to that
  // close: the listing need not even look at it.
  return [this,
          &Watch](const std::filesystem::path::string_type& Name) -> std::optional<std::uint64_t> {
    TMemory& Memory = *memory_;
    const auto It = Memory.Entries.find(Name);
    if (It == Memory.Entries.end() || It->second.State != TRemembered::Held ||
        Memory.Settling.contains(Name) || !Watch.CloseAwaited(Name))
      return std::nullopt;
    // Listed now: left undescribed, it is not looked up again; described (another file
    // behind the name), it is looked at as any entry below.
    Memory.MarkListed(It->second);
    return It->second.Identity;
  };
}

void TTextFileProcessor::LookAt(TPass& Pass, const TSearchRec& sr) {
  if (!sr.Described) {
    Pass.Result.AnyHeld = true;
    Pass.Result.Unchanged.push_back(sr.Name.native());
    return;
  }
  TListed Entry{folder_ / sr.Name, SignatureOf(sr)};
  for (const auto& [Identity, File] : Pass.Own)
    if (sr.Type == TEntryType::File && sr.Identity == Identity && SameFile(Entry.FileName, *File))
      Entry.OwnFile = File;
  const TEntryFacts Facts = FactsOf(Pass, sr, Entry);
  if (!TakeStep(DecideEntry(Facts), Pass, Entry)) return;
  memory_->FitsNow(sr.Name.native());
  AddToBatch(Pass, sr, Entry);
}

TEntryFacts TTextFileProcessor::FactsOf(const TPass& Pass, const TSearchRec& sr, TListed& Entry) {
  TMemory& Memory = *memory_;
  Entry.It = Memory.Find(sr.Name.native());
  // Changed: whatever kept it is looked at afresh. Another name of the archive changes with
  // every store, and is looked at afresh only once it is no longer the archive. A held file
  // changes while its writer writes; that alone tells nothing, and it is tested all the same.
  if (Entry.It != Memory.Entries.end() && (Entry.It->second.State == TRemembered::Own
                                               ? !Entry.OwnFile
                                               : Entry.It->second.Signature() != Entry.Signature)) {
    Memory.Forget(Entry.It);
    Entry.It = Memory.Entries.end();
  }
  TEntryFacts Facts;
  if (Entry.It != Memory.Entries.end()) {
    Memory.MarkListed(Entry.It->second);
    Facts.Remembered = Entry.It->second.State;
    Facts.RetryDue = Entry.It->second.RetryDue(Pass.Now);
  }
  Entry.Refusal = RefusalOf(sr);
  Facts.Refusal = Entry.Refusal.has_value();
  Facts.ArchiveDue = Memory.ArchiveRetry.Due(Pass.Now);
  Facts.Large = sr.Size > MaxBatchBytes;
  Facts.Own = Entry.OwnFile != nullptr;
  // A large one is weighed at its turn, after the scan's others: it may have to wait for a
  // store in steps under way anyway, and their room is back by then.
  Facts.Fits = Facts.Large || sr.Size <= Pass.Room();
  return Facts;
}

bool TTextFileProcessor::TakeStep(TEntryStep Step, TPass& Pass, TListed& Entry) {
  TMemory& Memory = *memory_;
  switch (Step) {
    case TEntryStep::LeaveOwn:
      LeaveOwnFile(Entry.FileName, Entry.Signature, *Entry.OwnFile);
      return false;
    case TEntryStep::NotDeleted:
      LeaveUndeleted(Entry, Pass.Now, Pass.Result);
      return false;
    case TEntryStep::Waits:
      return false;
    case TEntryStep::NotDue:
      Pass.Result.NoteDue(Entry.It->second.Retry().NextTry());
      return false;
    case TEntryStep::Refuse:
      Refuse(Entry);
      return false;
    case TEntryStep::ArchiveBacksOff:
      Pass.Result.NoteDue(Memory.ArchiveRetry.NextTry());
      return false;
    case TEntryStep::NoRoom:
      WaitForRoom(Entry.FileName, Entry.Signature, *Pass.Space, Pass.Ahead, Pass.Now, Pass.Result);
      return false;
    case TEntryStep::Alone:
      Pass.Large.emplace_back(std::move(Entry.FileName), Entry.Signature);
      return false;
    case TEntryStep::Test:
      return true;
  }
  return false;
}

void TTextFileProcessor::LeaveUndeleted(TListed& Listed, TClock::time_point Now, TScan& Result) {
  TMemory::TEntry& Entry = Listed.It->second;
  const std::filesystem::path& FileName = Listed.FileName;
  // Stored, yet here unchanged: it was not deleted. Tried again with back-off, whether or
  // not a name changes, as no name change need follow; a change in place brings it now.
  Entry.State = TRemembered::Failed;
  memory_->MaybeWaiting = true;
  Entry.Retry().Failed(Now);
  Result.NoteDue(Entry.Retry().NextTry());
  if (Entry.Problem().empty()) {
    Entry.Own().Problem = "entry\n" + PathBytes(FileName) + "\nundeleted";
    ReportOnce(Entry.Problem(),
               QuotedPath(FileName) +
                   " was archived but could not be deleted: it stays in the folder and is "
                   "tried again later, and at once when it changes; collection goes on.",
               std::make_exception_ptr(EOSError("")));
  }
}

void TTextFileProcessor::Refuse(const TListed& Listed) {
  TMemory& Memory = *memory_;
  TMemory::TEntry& Entry = Memory.At(Listed.FileName);
  Entry.SetSignature(Listed.Signature);
  Entry.State = TRemembered::Refused;
  memory_->MaybeWaiting = true;
  Memory.SetProblem(Entry, "entry\n" + PathBytes(Listed.FileName) + "\nrefused");
  ReportOnce(Entry.Problem(),
             "Cannot open file " + QuotedPath(Listed.FileName) + ": " + *Listed.Refusal,
             std::make_exception_ptr(EOSError("")));
}

void TTextFileProcessor::AddToBatch(TPass& Pass, const TSearchRec& sr, const TListed& Entry) {
  TMemory& Memory = *memory_;
  if (!Pass.Batch.empty() && Pass.BatchBytes + sr.Size > MaxBatchBytes) HandOffBatch(Pass);
  // Kept open from here to the store, so that nobody can take the file in between; the
  // batch limit bounds how many are held at once.
  if (!HoldForStore(Entry.FileName, Entry.Signature, Pass.Batch, Pass.Result, &sr)) {
    const auto Still = Memory.Entries.find(sr.Name.native());
    if (Still != Memory.Entries.end() && Still->second.State == TRemembered::Held)
      Memory.Settling.insert(sr.Name.native());
    return;
  }
  Memory.Settling.erase(sr.Name.native());
  Pass.BatchBytes += sr.Size;
  Pass.Ahead += sr.Size;
  if (Pass.Batch.size() >= handOffLimit_) HandOffBatch(Pass);
}

void TTextFileProcessor::HandOffBatch(TPass& Pass) {
  HandOff(Pass.Batch, Pass.Result);
  Pass.Ahead -= std::min(Pass.Ahead, std::exchange(Pass.Result.Archived, 0));
  Pass.BatchBytes = 0;
}

void TTextFileProcessor::StoreLarge(TPass& Pass) {
  for (const auto& [FileName, Signature] : Pass.Large) {
    // One store in steps at a time: the others wait for its end, which brings a scan at once.
    if (pending_ || !memory_->ArchiveRetry.Due(TClock::now())) break;
    if (Pass.Space && Signature.Size > Pass.Room()) {
      WaitForRoom(FileName, Signature, *Pass.Space, Pass.Ahead, Pass.Now, Pass.Result);
      continue;
    }
    memory_->FitsNow(NameOf(FileName));
    if (!HoldForStore(FileName, Signature, Pass.Batch, Pass.Result)) continue;
    Pass.Ahead += Signature.Size;
    HandOffBatch(Pass);
  }
}

void TTextFileProcessor::EndScan(TPass& Pass, int Answer) {
  TMemory& Memory = *memory_;
  Memory.EndListing(ListingComplete(Answer));
  ReportRoom(Pass.Space);
  if (ListingComplete(Answer)) {
    if (Memory.ListingRetry.Failing()) {
      Memory.ListingRetry.Succeeded();
      Memory.ClearReports(ListingKey);
    }
    return;
  }
  // Cut short: the entries not reached are neither forgotten nor tried until the retry.
  const auto Error =
      std::make_exception_ptr(EOSError("the listing failed with error " + std::to_string(Answer)));
  const auto Delay = Memory.ListingRetry.Failed(Pass.Now);
  Pass.Result.NoteDue(Memory.ListingRetry.NextTry());
  ReportOnce(ListingKey + std::to_string(Answer),
             "The folder " + QuotedPath(folder_) + " cannot be listed: " + Reason(Error) +
                 ". File Processor tries again " + InSeconds(Delay) + ".",
             Error);
}

bool TTextFileProcessor::HoldForStore(const std::filesystem::path& FileName,
                                      const TEntrySignature& Signature, THeldFiles& Batch,
                                      TScan& Result, const TSearchRec* Listed) {
  // Our own store holds it: a second open would break our own lease.
  if (pending_ && NameOf(FileName) == pending_->Name) return false;
  TRelease Release = ReleaseTest(FileName, Listed);
  if (Release.File) {
    Batch.push_back(std::move(Release.File));
    Result.Handing.push_back(Signature);
    return true;
  }
  // A file this program may not open for writing (another user's, on Linux) would count as
  // held for ever, with nothing said. It is reported once and tried again with back-off, not
  // left until it changes: a permission given back (a chmod by its owner) changes nothing that
  // a listing shows, and the refusal may have been a passing one.
  if (Release.Why == TErrorKind::AccessDenied) {
    TMemory& Memory = *memory_;
    TMemory::TEntry& Entry = Memory.At(FileName);
    Entry.SetSignature(Signature);
    Entry.State = TMemory::TState::Failed;
    memory_->MaybeWaiting = true;
    Entry.Retry().Failed(TClock::now());
    Result.NoteDue(Entry.Retry().NextTry());
    Memory.SetProblem(Entry, "entry\n" + PathBytes(FileName) + "\naccess");
    ReportOnce(Entry.Problem(),
               "Cannot open file " + QuotedPath(FileName) +
                   ": File Processor may not open it for writing (access denied). It stays in "
                   "the folder and is tried again later, and collected once it may be written; "
                   "collection goes on.",
               std::make_exception_ptr(EOSError("", TErrorKind::AccessDenied)));
    return false;
  }
  // Remembered as held, so that later scans leave it to its close; one that failed before
  // keeps its back-off.
  const auto Known = memory_->Entries.find(NameOf(FileName));
  if (Known == memory_->Entries.end() || Known->second.State == TMemory::TState::Held) {
    TMemory::TEntry& Entry = memory_->At(FileName);
    Entry.SetSignature(Signature);
    Entry.State = TMemory::TState::Held;
  }
  Result.AnyHeld = true;
  Result.Held.push_back(FileName);
  return false;
}

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

// The figures of one report of room in one unit, so that they add up as printed: whole MiB
// once any is 10 MiB or more (free space rounded down, what is taken rounded up), else bytes.
struct TRoomFigures {
  bool InMiB;
  std::uint64_t Down(std::uint64_t Bytes) const { return InMiB ? Bytes / MiB : Bytes; }
  std::uint64_t Up(std::uint64_t Bytes) const { return InMiB ? (Bytes + MiB - 1) / MiB : Bytes; }
  std::string Text(std::uint64_t Count) const {
    return std::to_string(Count) + (InMiB ? " MiB" : " bytes");
  }
};

// The files a report of room names: one by name, else how many, with the first few named.
std::string RoomFiles(const std::vector<std::filesystem::path>& Waiting, const std::string& Size) {
  if (Waiting.size() == 1) return QuotedPath(Waiting.front()) + " (" + Size + ")";
  constexpr std::size_t Named = 3;
  std::string Text = std::to_string(Waiting.size()) + " files (" + Size + " in all: ";
  for (std::size_t At = 0; At < Waiting.size() && At < Named; ++At)
    Text += (At ? ", " : "") + QuotedPath(Waiting[At]);
  if (Waiting.size() > Named) Text += " and " + std::to_string(Waiting.size() - Named) + " more";
  return Text + ")";
}

// Why the files (Bytes in all) cannot be archived now, by the figures of Space.
std::string WhyNoRoom(bool One, const TRoomFigures& In, const std::optional<TDiskSpace>& Space,
                      std::uint64_t Bytes, std::uint64_t Ahead) {
  if (!Space) return "the disk is full";
  const std::string Them = One ? "it" : "them";
  const std::uint64_t Free = In.Down(Space->Free),
                      Reserve = In.Up(TTextFileProcessor::ReserveOf(*Space)),
                      Promised = In.Up(Space->Promised + Ahead), Need = In.Up(Bytes);
  const std::uint64_t Left = Free > Reserve + Promised ? Free - Reserve - Promised : 0;
  // By the figures it fits: the store itself ran out of room.
  if (Need <= Left)
    return std::string("the disk ran out of room as ") + (One ? "it was" : "they were") +
           " stored; it has " + In.Text(Free) + " free now";
  std::string Text = "the disk has " + In.Text(Free) + " free, File Processor always leaves " +
                     In.Text(Reserve) + " free";
  if (Promised)
    Text += ", and " + In.Text(Promised) + " are still to be written by the stores under way";
  Text += Left ? ", which leaves " + In.Text(Left) + " for " + Them
               : ", which leaves nothing for " + Them;
  return Text + ": it needs " + In.Text(Reserve + Promised + Need - Free) + " more free";
}

}  // namespace

void TTextFileProcessor::WaitForRoom(const std::filesystem::path& FileName,
                                     const TEntrySignature& Signature, const TDiskSpace&,
                                     std::uint64_t Ahead, TClock::time_point Now, TScan& Result) {
  TMemory& Memory = *memory_;
  TMemory::TEntry& Entry = Memory.At(FileName);
  Entry.SetSignature(Signature);
  Entry.State = TMemory::TState::Failed;
  memory_->MaybeWaiting = true;
  Entry.Retry().Failed(Now);
  Result.NoteDue(Entry.Retry().NextTry());
  Memory.WaitsForRoom(Entry);
  Memory.RoomAhead = std::max(Memory.RoomAhead, Ahead);
}

void TTextFileProcessor::LeaveOwnFile(const std::filesystem::path& FileName,
                                      const TEntrySignature& Signature,
                                      const std::filesystem::path& Own) {
  TMemory& Memory = *memory_;
  TMemory::TEntry& Entry = Memory.At(FileName);
  Entry.SetSignature(Signature);
  Entry.State = TRemembered::Own;
  Memory.SetProblem(Entry, "entry\n" + PathBytes(FileName) + "\nown");
  ReportOnce(Entry.Problem(),
             "Cannot open file " + QuotedPath(FileName) + ": it is another name of " +
                 QuotedPath(Own) +
                 ", File Processor's own archive, not a text file, and is never collected. It "
                 "stays in the folder; collection goes on.",
             std::make_exception_ptr(EOSError("", TErrorKind::Other)));
}

void TTextFileProcessor::ReportRoom(const std::optional<TDiskSpace>& Space) {
  TMemory& Memory = *memory_;
  std::vector<std::filesystem::path> Waiting;
  std::uint64_t Bytes = 0;
  for (auto It = Memory.Entries.begin(); Memory.MaybeNoRoom && It != Memory.Entries.end(); ++It)
    if (It->second.Trouble && It->second.Trouble->NoRoom) {
      Waiting.push_back(folder_ / It->first);
      Bytes += It->second.Size;
    }
  Memory.MaybeNoRoom = !Waiting.empty();
  // By name, as the entries are kept in no order.
  std::sort(Waiting.begin(), Waiting.end());
  const std::uint64_t Ahead = std::exchange(Memory.RoomAhead, 0);
  // Cleared once nothing waits: a disk that fills up again is a problem again.
  if (Waiting.empty()) {
    Memory.Reported.erase(RoomKey);
    return;
  }
  if (Memory.Reported.contains(RoomKey)) return;
  const bool One = Waiting.size() == 1;
  const TRoomFigures In{Space && std::max({Space->Free, ReserveOf(*Space), Bytes}) >= 10 * MiB};
  // Rounded up, as what it takes: never printed as fitting what is left.
  const std::string Size =
      Bytes < 10 * MiB ? std::to_string(Bytes) + " bytes" : In.Text(In.Up(Bytes));
  std::string Text = "Cannot archive " + RoomFiles(Waiting, Size) +
                     " now: " + WhyNoRoom(One, In, Space, Bytes, Ahead);
  Text += One ? ". It stays in the folder, as does any other file while the disk is this full, "
                "and is tried again later and archived once there is room; collection goes on."
              : ". They stay in the folder, as does any other file while the disk is this full; "
                "each is tried again later and archived once there is room; collection goes on.";
  ReportOnce(RoomKey, Text, std::make_exception_ptr(EOSError("", TErrorKind::NoSpace)));
}

void TTextFileProcessor::HandOff(THeldFiles& Batch, TScan& Result) {
  if (Batch.empty()) return;
  // Taken before the store, which may take the files away: the names alone, as a full path
  // costs several times as much and every file of the batch lies in the folder.
  std::vector<std::filesystem::path::string_type> Names;
  Names.reserve(Batch.size());
  for (const auto& File : Batch) Names.push_back(NameOf(File->Path()));
  std::vector<TEntrySignature> Signatures;
  Signatures.swap(Result.Handing);
  TFileErrors Errors;
  std::exception_ptr StoreError;
  try {
    Synchronize([&] { Errors = store_(Batch); });
  } catch (...) {
    StoreError = std::current_exception();
  }
  // What the store left is let go before the next release test, which would find it held by
  // this very process.
  Batch.clear();
  if (!StoreError) handOffLimit_ = std::min(handOffLimit_ * 2, batchLimit_);
  TakeAnswer(Names, Signatures, Errors, StoreError, Result);
}

bool TTextFileProcessor::StepPending(bool Abandon) {
  std::optional<TFileErrors> Answer;
  std::exception_ptr StoreError;
  try {
    Synchronize([&] { Answer = continue_(Abandon); });
  } catch (...) {
    StoreError = std::current_exception();
  }
  if (!StoreError && !Answer) return false;
  const TPending Done = std::move(*pending_);
  pending_.reset();
  if (Abandon) return true;
  // What it notes for the wait is found again by the scan that follows at once.
  TScan Result;
  TakeAnswer({Done.Name}, {Done.Signature}, Answer ? *Answer : TFileErrors{}, StoreError, Result);
  ShowReports();
  return true;
}

void TTextFileProcessor::TakeAnswer(const std::vector<std::filesystem::path::string_type>& Names,
                                    const std::vector<TEntrySignature>& Signatures,
                                    const TFileErrors& Errors, const std::exception_ptr& StoreError,
                                    TScan& Result) {
  const auto Now = TClock::now();
  if (!ArchiveWritten(StoreError, Now, Result)) return;
  TNameMap<std::exception_ptr> Left;
  for (const auto& [FileName, Error] : Errors) Left.emplace(NameOf(FileName), Error);
  for (std::size_t At = 0; At < Names.size(); ++At) {
    const auto Named = Left.find(Names[At]);
    if (Named == Left.end())
      NoteArchived(Names[At], Signatures[At], Now, Result);
    else
      NoteLeft(Names[At], Signatures[At], Named->second, Now, Result);
  }
}

bool TTextFileProcessor::ArchiveWritten(const std::exception_ptr& StoreError,
                                        TClock::time_point Now, TScan& Result) {
  TMemory& Memory = *memory_;
  if (StoreError) {
    // Every file of the batch stays; none is tried again until the archive's retry.
    const auto Delay = Memory.ArchiveRetry.Failed(Now);
    Result.NoteDue(Memory.ArchiveRetry.NextTry());
    ReportOnce(ArchiveKey + ProblemOf(StoreError),
               "The archive cannot be written: " + Reason(StoreError) +
                   ". The text files stay in the folder; File Processor tries again " +
                   InSeconds(Delay) + ".",
               StoreError);
    return false;
  }
  if (Memory.ArchiveRetry.Failing()) {
    Memory.ArchiveRetry.Succeeded();
    Memory.ClearReports(ArchiveKey);
  }
  return true;
}

void TTextFileProcessor::NoteArchived(const std::filesystem::path::string_type& Name,
                                      const TEntrySignature& Signature, TClock::time_point Now,
                                      TScan& Result) {
  TMemory& Memory = *memory_;
  const auto It = Memory.Entries.find(Name);
  Result.Archived += Signature.Size;
  // Archived; the next listing tells whether it was deleted too. A failed entry keeps its
  // back-off, so that a store that keeps leaving it costs less and less.
  if (It == Memory.Entries.end()) {
    Memory.Handed.push_back({Name, Signature});
  } else {
    Memory.MarkListed(It->second);
    It->second.SetSignature(Signature);
    It->second.State = TMemory::TState::Handed;
    if (It->second.Trouble) It->second.Trouble->NoRoom = false;
  }
  // Its deletion is a name change that brings the next listing at once; without one (a
  // deletion that failed quietly), the time does.
  Result.NoteDue(Now + TBackOff::FirstDelay);
}

void TTextFileProcessor::NoteLeft(const std::filesystem::path::string_type& Name,
                                  const TEntrySignature& Signature, const std::exception_ptr& Error,
                                  TClock::time_point Now, TScan& Result) {
  TMemory& Memory = *memory_;
  if (!Error) {
    // Still being stored, in steps: its end comes through Continue.
    if (continue_ && !pending_) pending_.reset(new TPending{Name, Signature});
    return;
  }
  const std::filesystem::path FileName = folder_ / Name;
  const auto Kind = ExceptionKind(Error);
  if (Kind == TErrorKind::InUse || Kind == TErrorKind::NotFound) {
    // Held again since the release test, or gone: neither is a problem of the file.
    if (Kind == TErrorKind::InUse) {
      Result.AnyHeld = true;
      Result.Held.push_back(FileName);
    }
    const auto It = Memory.Entries.find(Name);
    if (It != Memory.Entries.end()) Memory.Forget(It);
    return;
  }
  TMemory::TEntry& Entry = Memory.At(FileName);
  Entry.SetSignature(Signature);
  Entry.State = TMemory::TState::Failed;
  memory_->MaybeWaiting = true;
  Entry.Retry().Failed(Now);
  Result.NoteDue(Entry.Retry().NextTry());
  // The disk filled up under the store: the same problem as a file that waits for room.
  if (Kind == TErrorKind::NoSpace) {
    Memory.WaitsForRoom(Entry);
    return;
  }
  Memory.SetProblem(Entry, "entry\n" + PathBytes(FileName) + "\nstore " + ProblemOf(Error));
  // The store's own errors name the file already; it is not named twice.
  std::string Why = Reason(Error);
  if (Why.find(QuotedPath(FileName)) == std::string::npos)
    Why = "Cannot archive " + QuotedPath(FileName) + ": " + Why;
  ReportOnce(Entry.Problem(), Why + ". It stays in the folder and is tried again later.", Error);
}

void TTextFileProcessor::ReportOnce(const std::string& Key, const std::string& Text,
                                    const std::exception_ptr& Error) {
  if (!memory_->Reported.insert(Key).second) return;
  // The report carries the composed text and keeps the cause of the error it is about.
  memory_->Pending.push_back(
      std::make_exception_ptr(EOSError(Text, ExceptionKind(Error).value_or(TErrorKind::Other))));
}

void TTextFileProcessor::ShowReports() {
  // Shown once the scan's hand-offs are done: on Windows an open error box may hold up the
  // main thread's hand-offs.
  for (const auto& Report : memory_->Pending) ShowException(Report);
  memory_->Pending.clear();
}

}  // namespace fp
