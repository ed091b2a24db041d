// Counting opens and closes of a folder's entries with inotify. A lease tells whether anyone
// has a file open, but only to its owner (or a holder of CAP_LEASE), and /proc shows only our
// own user's descriptors; inotify reports every user's open and close of an entry of a watched
// folder, made through that folder. What it cannot see is an open made before the watch began,
// one made through another name of the file (a hard link elsewhere), and anything lost to a
// queue overflow. And the count is a hint, not a record: inotify merges an event with the one
// queued just before it when both are the same, so two opens (or two closes) back to back
// count as one. So an open seen and not yet closed holds the entry, and otherwise the entry is
// held until it has stayed unchanged for the quiet period. A count left over from merged
// closes is dropped once the entry has stayed unchanged for StaleCountPeriod, so that no file
// is held forever.

#include "platform/posix/opentracker.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/posix/descriptor.h"
#include "platform/posix/inotifyevents.h"
#include "platform/posix/syscalls.h"

namespace fp {

namespace {

// How long an entry with an open still counted must stay unchanged before the count is taken
// for one left over by merged closes.
constexpr std::chrono::seconds StaleCountPeriod{30};

constexpr std::uint32_t TrackedEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_CREATE |
                                        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

struct TEntry {
  long Opens = 0;  // opens minus closes seen since the entry was created here
  // The quiet period of an entry without a count: how it looked at the first look, and when.
  bool Looked = false;
  struct stat Seen {};
  std::chrono::steady_clock::time_point Since;
};

bool SameState(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino && A.st_size == B.st_size &&
         A.st_mtim.tv_sec == B.st_mtim.tv_sec && A.st_mtim.tv_nsec == B.st_mtim.tv_nsec &&
         A.st_ctim.tv_sec == B.st_ctim.tv_sec && A.st_ctim.tv_nsec == B.st_ctim.tv_nsec;
}

std::string FolderKey(const std::filesystem::path& Folder) {
  const std::filesystem::path Normal = Folder.empty() ? "." : Folder.lexically_normal();
  std::string Key = Normal.native();
  while (Key.size() > 1 && Key.back() == '/') Key.pop_back();
  return Key;
}

class TOpenTracker {
 public:
  void Track(const std::filesystem::path& Folder) {
    std::lock_guard Guard(lock_);
    Drain();
    WatchOf(Folder);
  }

  void CatchUp() {
    std::lock_guard Guard(lock_);
    Drain();
  }

  bool MayBeOpen(const std::filesystem::path& Path, const struct stat& St, int OwnOpens) {
    std::lock_guard Guard(lock_);
    Drain();
    const int Watch = WatchOf(Path.parent_path());
    if (Watch < 0) return QuietFor(Scratch(Path), St, UncountedQuietPeriod);
    TEntry& Entry = folders_[Watch][Path.filename().native()];
    if (Entry.Opens - OwnOpens > 0) {
      if (QuietFor(Entry, St, StaleCountPeriod)) return true;
      Entry.Opens = OwnOpens;
    }
    return QuietFor(Entry, St, UncountedQuietPeriod);
  }

 private:
  // The watch of Folder, set up now if need be; -1 when none can be had.
  int WatchOf(const std::filesystem::path& Folder) {
    const std::string Key = FolderKey(Folder);
    if (const auto Known = watches_.find(Key); Known != watches_.end()) {
      if (folders_.count(Known->second)) return Known->second;
      watches_.erase(Known);  // the folder went away since
    }
    if (!fd_.Valid()) fd_ = Sys::NewWatch(Key);
    if (!fd_.Valid()) return -1;
    const int Watch = Sys::AddWatch(fd_, Key, TrackedEvents);
    if (Watch < 0) return -1;
    watches_[Key] = Watch;
    folders_[Watch];  // the same folder under another spelling shares the watch and its counts
    return Watch;
  }

  // Entries of a folder that cannot be watched, kept only for their quiet period.
  TEntry& Scratch(const std::filesystem::path& Path) { return unwatched_[Path.native()]; }

  // Whether the entry is to count as held for now: it changed since the last look, or has not
  // stayed unchanged for Period yet.
  bool QuietFor(TEntry& Entry, const struct stat& St, std::chrono::seconds Period) {
    const auto Now = std::chrono::steady_clock::now();
    if (!Entry.Looked || !SameState(Entry.Seen, St)) {
      Entry.Looked = true;
      Entry.Seen = St;
      Entry.Since = Now;
      return true;
    }
    return Now - Entry.Since < Period;
  }

  void Drain() {
    if (!fd_.Valid()) return;
    std::map<std::uint32_t, TEntry> Moving;  // by cookie: the half of a rename seen so far
    const bool Read = ReadEvents(
        [this](void* Buffer, std::size_t Size) { return Sys::ReadWatch(fd_, Buffer, Size); },
        [&](const inotify_event& Event) { Apply(Event, Moving); });
    // A queue that cannot be read tells nothing any more: the counts are dropped with it, and
    // every entry answers through its quiet period until a new count can begin.
    if (!Read) {
      fd_.Reset();
      watches_.clear();
      folders_.clear();
    }
  }

  void Apply(const inotify_event& Event, std::map<std::uint32_t, TEntry>& Moving) {
    // Lost events may have been opens of any entry: those fall back to the quiet period.
    if (Event.mask & IN_Q_OVERFLOW) return;
    const auto Folder = folders_.find(Event.wd);
    if (Folder == folders_.end()) return;
    if (Event.mask & IN_IGNORED) {
      folders_.erase(Folder);
      return;
    }
    if (Event.len == 0 || (Event.mask & IN_ISDIR)) return;  // the folder itself, or a subfolder
    auto& Entries = Folder->second;
    const std::string Name = Event.name;
    if (Event.mask & IN_CREATE) {
      Entries[Name] = TEntry{};
    } else if (Event.mask & IN_DELETE) {
      Entries.erase(Name);
    } else if (Event.mask & IN_MOVED_FROM) {
      const auto Entry = Entries.find(Name);
      Moving[Event.cookie] = Entry == Entries.end() ? TEntry{} : Entry->second;
      if (Entry != Entries.end()) Entries.erase(Entry);
    } else if (Event.mask & IN_MOVED_TO) {
      const auto Moved = Moving.find(Event.cookie);
      Entries[Name] = Moved == Moving.end() ? TEntry{} : Moved->second;
    } else if (Event.mask & IN_OPEN) {
      TEntry& Entry = Entries[Name];
      ++Entry.Opens;
    } else if (Event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
      // A close without its open (opened before the count began, or of a file deleted since)
      // counts nothing, and leaves no entry behind.
      const auto Entry = Entries.find(Name);
      if (Entry != Entries.end() && Entry->second.Opens > 0) --Entry->second.Opens;
    }
  }

  std::mutex lock_;
  TDescriptor fd_;
  std::map<std::string, int> watches_;                    // folder -> watch
  std::map<int, std::map<std::string, TEntry>> folders_;  // watch -> entries by name
  std::map<std::string, TEntry> unwatched_;
};

TOpenTracker& Tracker() {
  static TOpenTracker Instance;
  return Instance;
}

}  // namespace

void TrackOpensIn(const std::filesystem::path& Folder) { Tracker().Track(Folder); }

void CatchUpOpens() { Tracker().CatchUp(); }

namespace {

// The held files that a lease could not decide: few, as only other users' files are. Nothing is
// taken out one by one; a new file that reuses such an identity only gets the timed looks as
// well, which costs a rescan now and then and loses nothing.
class TLeaselessFiles {
 public:
  void Add(dev_t Device, ino_t Inode) {
    std::lock_guard Guard(lock_);
    if (files_.size() >= MaxRemembered) files_.clear();
    files_.emplace(Device, Inode);
  }
  bool Contains(dev_t Device, ino_t Inode) {
    std::lock_guard Guard(lock_);
    return files_.contains({Device, Inode});
  }

 private:
  static constexpr std::size_t MaxRemembered = 4096;
  std::mutex lock_;
  std::set<std::pair<dev_t, ino_t>> files_;
};

TLeaselessFiles& LeaselessFiles() {
  static TLeaselessFiles Files;
  return Files;
}

}  // namespace

void NoteHeldWithoutLease(const struct stat& St) { LeaselessFiles().Add(St.st_dev, St.st_ino); }

bool HeldWithoutLease(const struct stat& St) {
  return LeaselessFiles().Contains(St.st_dev, St.st_ino);
}

bool MayBeOpenElsewhere(const std::filesystem::path& Path, const struct stat& St, int OwnOpens) {
  return Tracker().MayBeOpen(Path, St, OwnOpens);
}

}  // namespace fp
