#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/folder_internal.h"
#include "platform/posix/attributes.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/inotifyevents.h"
#include "platform/posix/listed.h"
#include "platform/posix/opentracker.h"
#include "platform/posix/oserror.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/waitingopens.h"

namespace fp {

namespace {

// The queue of Watch, read through the seam of system calls.
auto QueueOf(const TDescriptor& Watch) {
  return [&Watch](void* Buffer, std::size_t Size) { return Sys::ReadWatch(Watch, Buffer, Size); };
}

// The closes of the held entries, on an inotify instance of their own, so that the folder's
// name watch never sees them. Each file is watched itself rather than through the folder: no
// other entry's opens and closes (a rewrite in place, a store's) ever arrive, and an open
// through a hard link elsewhere is seen too. The instance exists only while something is held.
//
// A held file costs nothing while it waits: the worker names it again as unchanged after a scan
// that did not test it (its listing showed the same file behind the name), and its watch, its
// kept descriptor and its count stand as they are, with no call made. Only an entry that was
// closed since, whose watch is new, or whose close cannot be watched, is tested again.
class TCloseSignal : public TWaitable {
 public:
  explicit TCloseSignal(std::filesystem::path Folder) : folder_(std::move(Folder)) {}
  ~TCloseSignal() override { KeepWaitingOnly(owner_, {}); }
  TCloseSignal(const TCloseSignal&) = delete;
  TCloseSignal& operator=(const TCloseSignal&) = delete;

  // poll() skips a negative descriptor, so with nothing watched this never signals.
  TNativeHandle Handle() const override { return watch_.Valid() ? watch_.Get() : -1; }

  // Signalled when, since the last Drain, a watched file was closed more often than opened.
  // The worker's own release tests of a watched file open and close nothing (waitingopens.h);
  // where no descriptor could be kept, their pairs cancel out, and the schedule looks by time
  // for a close merged into one of theirs.
  bool TryConsume() const override {
    bool Closed = false;
    const bool Read = Count([&](const TWatched& File) { Closed = Closed || File.Balance > 0; });
    // A queue that cannot be read would stay readable for ever: given up, the worker's
    // schedule looks again instead.
    if (!Read) Stop();
    return Closed || lost_ || !Read;
  }

  // Before a scan: each entry that was closed since it was last named is noted as such, and the
  // counts start again, as the scan looks at those entries afresh.
  void Drain() {
    if (!watch_.Valid()) return;
    if (!Count([](const TWatched&) {})) Stop();
    // Only the entries counted since the last Drain can have a balance: with thousands held
    // and a few events, a scan does not pass over every watch.
    for (const int Wd : counted_) {
      const auto It = watched_.find(Wd);
      if (It == watched_.end()) continue;
      if (It->second.Balance > 0) It->second.Closed = true;
      It->second.Balance = 0;
    }
    counted_.clear();
  }

  bool Awaited(const std::string& Name) const {
    if (lost_ || !watch_.Valid()) return false;
    const auto Named = names_.find(Name);
    if (Named == names_.end()) return false;
    const TWatched* File = Named->second.File;
    return !File->Gone && File->Standing && !File->Closed;
  }

  TCloseWatch Watch(const std::vector<std::filesystem::path>& Entries,
                    const std::vector<std::string>& Unchanged) {
    if (Entries.empty() && Unchanged.empty()) {
      Stop();  // closing the instance removes every watch at once
      return TCloseWatch::Standing;
    }
    if (!watch_.Valid()) watch_ = Sys::NewWatch(folder_);
    if (!watch_.Valid()) return TCloseWatch::None;
    TNaming Naming;
    if (!ReadClosesMeanwhile(Naming)) {
      Stop();
      return TCloseWatch::None;
    }
    lost_ = false;
    // Numbered, so that marking what is named costs no pass over every entry.
    ++naming_;
    namedFiles_ = namedNames_ = 0;
    Naming.Renewed = !Entries.empty();
    const std::vector<std::filesystem::path> Again = KeepUnchanged(Unchanged, Naming);
    const std::vector<std::filesystem::path>* Lists[] = {&Entries, &Again};
    for (const std::vector<std::filesystem::path>* List : Lists)
      for (const std::filesystem::path& Entry : *List) {
        Naming.Renewed = true;
        if (!Renew(Entry, Naming.ClosedMeanwhile, Naming.Fresh)) Naming.All = false;
      }
    const bool Dropped = DropUnnamed();
    // Closed once their watches are gone, so that their closes reach no queue.
    if (Dropped || Naming.Renewed) KeepOnlyWatchedOpen();
    return !Naming.All    ? TCloseWatch::None
           : Naming.Fresh ? TCloseWatch::Fresh
                          : TCloseWatch::Standing;
  }

 private:
  // What one WatchCloses found along the way.
  struct TNaming {
    std::set<int> ClosedMeanwhile;  // watches with a close queued since the scan began
    bool Lost = false;              // events were lost: nothing named stands as it was
    bool All = true;                // every entry's close will be seen
    bool Fresh = false;             // some close may have gone unseen: one look soon
    bool Renewed = false;           // some entry was watched afresh
  };

  // What is queued now happened since the scan began, before the entries' tests or after.
  // The counts of the entries tested start from here: an open made just before a test (a
  // writer that came as the last one left) would otherwise cancel that writer's close to come,
  // which then never signals. A close queued meanwhile may have been a let-go after the test,
  // so its file gets the one look of a fresh watch; an unchanged entry's close is kept for its
  // next test. False when the queue cannot be read.
  bool ReadClosesMeanwhile(TNaming& Naming) const {
    Naming.Lost = lost_;
    const bool Read = ReadEvents(QueueOf(watch_), [&](const inotify_event& Event) {
      Naming.Lost = Naming.Lost || (Event.mask & IN_Q_OVERFLOW) != 0;
      if (Event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) Naming.ClosedMeanwhile.insert(Event.wd);
    });
    Naming.Fresh = Naming.Lost;
    return Read;
  }

  // Names the unchanged entries again with their watches as they stand; answers those no
  // longer watched here (the instance lost, or events lost), which are to be renewed.
  std::vector<std::filesystem::path> KeepUnchanged(const std::vector<std::string>& Unchanged,
                                                   TNaming& Naming) {
    std::vector<std::filesystem::path> Again;
    for (const std::string& Name : Unchanged) {
      const auto Named = names_.find(Name);
      TWatched* File = Named == names_.end() ? nullptr : Named->second.File;
      if (!File || File->Gone || Naming.Lost) {
        Again.push_back(folder_ / Name);
        continue;
      }
      Mark(Named->second);
      Mark(*File);
      if (Naming.ClosedMeanwhile.contains(Named->second.Wd)) {
        File->Closed = true;
        Naming.Fresh = true;
      }
      Naming.All = Naming.All && File->Standing;
    }
    return Again;
  }

  // Removes the watches and names this WatchCloses did not name; passes over them only where
  // something named before is named no more. Answers whether a watch went.
  bool DropUnnamed() {
    const bool Dropped = namedFiles_ != watched_.size();
    for (auto It = watched_.begin(); Dropped && It != watched_.end();) {
      if (It->second.Named == naming_) {
        ++It;
        continue;
      }
      Sys::RemoveWatch(watch_, It->first);  // gone already: EINVAL, harmless
      It = watched_.erase(It);
    }
    for (auto It = names_.begin(); namedNames_ != names_.size() && It != names_.end();)
      It = It->second.Named == naming_ ? std::next(It) : names_.erase(It);
    return Dropped;
  }

  // Closes the kept descriptors of files no longer watched.
  void KeepOnlyWatchedOpen() const {
    std::set<TFileIdentity> Kept;
    for (const auto& [Wd, File] : watched_)
      if (File.Kept && !File.Gone) Kept.insert(File.Identity);
    KeepWaitingOnly(owner_, Kept);
  }

  struct TWatched {
    long Balance = 0;  // closes less opens since the last Drain or renewal
    TFileIdentity Identity{};
    bool Kept = false;      // a descriptor is kept on it, so our tests open and close nothing
    bool Standing = false;  // its close will signal: kept, and watched since before its test
    bool Closed = false;    // closed since it was last named
    bool Gone = false;      // the kernel removed the watch: the file is gone
    unsigned Named = 0;     // the WatchCloses that last named it (naming_)
  };
  // A name's watch is held by address as well, so that asking about a name costs one lookup.
  // A watch is erased only where every name still leading to it is erased too (DropUnnamed,
  // Stop); one the kernel removed stays, marked Gone, until then.
  struct TNamed {
    int Wd = -1;
    TWatched* File = nullptr;
    unsigned Named = 0;
  };

  void Mark(TWatched& File) {
    if (File.Named != naming_) ++namedFiles_;
    File.Named = naming_;
  }
  void Mark(TNamed& Name) {
    if (Name.Named != naming_) ++namedNames_;
    Name.Named = naming_;
  }

  // Reads the queue into the counts; Each sees the entry an event counted for. False when the
  // queue cannot be read.
  template <typename TEach>
  bool Count(TEach&& Each) const {
    return ReadEvents(QueueOf(watch_), [&](const inotify_event& Event) {
      if (Event.mask & IN_Q_OVERFLOW) lost_ = true;
      const auto It = watched_.find(Event.wd);
      if (It == watched_.end()) return;
      if (Event.mask & IN_IGNORED) {
        It->second.Gone = true;  // the file is gone; its name change wakes the worker
        return;
      }
      if (It->second.Gone) return;
      if (Event.mask & IN_OPEN) --It->second.Balance;
      if (Event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) ++It->second.Balance;
      counted_.push_back(Event.wd);
      Each(It->second);
    });
  }

  // Watches Entry afresh after its test; answers whether its close will signal.
  bool Renew(const std::filesystem::path& Entry, const std::set<int>& ClosedMeanwhile,
             bool& Fresh) {
    // IN_DONT_FOLLOW: a link is never held (the worker refuses links before testing).
    constexpr std::uint32_t Events = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DONT_FOLLOW;
    // Gone, or no longer a file (a pipe or device is never opened): nothing to watch.
    struct stat St;
    if (Sys::LinkStat(Entry, St) != 0 || !S_ISREG(St.st_mode)) return false;
    // Held by the count or the quiet period rather than a lease: it may come free with no
    // close to see, so the timed looks go on for it. Otherwise a descriptor is kept on it
    // from before its watch, so that its release tests add no opens and closes of ours.
    const TFileIdentity Identity{St.st_dev, St.st_ino};
    bool OpenedNow = false;
    const bool Kept = !HeldWithoutLease(St) && KeepOpen(Entry, Identity, OpenedNow);
    // The same file answers the watch it already has; another file behind the name, a new one.
    const int Wd = Sys::AddWatch(watch_, Entry, Events);
    if (Wd < 0) return false;  // the limit on watches, or a file we may not read
    const auto [It, Added] = watched_.try_emplace(Wd);
    TNamed& Named = names_[Entry.filename().native()];
    Named.Wd = Wd;
    Named.File = &It->second;
    Mark(Named);
    // Renewed once already by this call (another name of the same file): as then.
    if (!Added && !It->second.Gone && It->second.Named == naming_) return It->second.Standing;
    // A removed watch's number given again stands for a new watch.
    const bool Known = !Added && !It->second.Gone;
    It->second.Gone = false;
    const bool Closed = ClosedMeanwhile.contains(Wd);
    Fresh = Fresh || !Known || Closed;
    TWatched& File = It->second;
    // An open of ours on a file watched already is still to be read: it is counted out now.
    File.Balance = Known && OpenedNow ? 1 : 0;
    if (File.Balance != 0) counted_.push_back(Wd);
    File.Identity = Identity;
    File.Kept = Kept;
    File.Standing = Kept && Known && !Closed;
    File.Closed = Closed;
    Mark(File);
    return Kept;
  }

  void Stop() const {
    watch_.Reset();
    watched_.clear();
    counted_.clear();
    names_.clear();
    lost_ = false;
    KeepWaitingOnly(owner_, {});
  }

  // Keeps a descriptor open on the held file at Entry, unless one is kept already; OpenedNow
  // tells whether it was opened for this.
  bool KeepOpen(const std::filesystem::path& Entry, TFileIdentity Identity, bool& OpenedNow) {
    if (IsKeptWaiting(Identity)) return true;
    // Opened as the release test opens it, so that it holds nothing the test could not.
    TDescriptor File = Sys::Open(Entry, O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    struct stat St;
    if (!File.Valid() || Sys::FileStat(File, St) != 0 || !S_ISREG(St.st_mode) ||
        TFileIdentity{St.st_dev, St.st_ino} != Identity)
      return false;
    // Not kept (too many are), it is closed again and its open and close cancel out.
    OpenedNow = KeepWaiting(owner_, Identity, std::move(File));
    return OpenedNow;
  }

  const std::filesystem::path folder_;
  const TWaitingOwner owner_ = NewWaitingOwner();
  // Written by TryConsume, which WaitForAny calls on the owner's thread only.
  mutable TDescriptor watch_;
  mutable std::unordered_map<int, TWatched> watched_;  // by watch
  mutable std::vector<int> counted_;  // watches whose balance changed since the last Drain
  mutable std::unordered_map<std::string, TNamed> names_;  // the entries named, by file name
  mutable bool lost_ = false;  // events were lost since the last WatchCloses
  unsigned naming_ = 0;        // the number of the WatchCloses under way, or of the last one
  std::size_t namedFiles_ = 0, namedNames_ = 0;  // the watches and names it has named so far
};

}  // namespace

// The inotify descriptor stands for the notification handle: poll() sees it readable while
// events are queued, and waiting leaves them queued, so the signal lasts until Rearm. Only the
// name events are asked for of the folder; a rewrite in place (IN_MODIFY, IN_CLOSE_WRITE) is
// not one, and a watch sees no events from inside subfolders. Folders created or deleted here
// signal too, which Windows leaves to FILE_NOTIFY_CHANGE_DIR_NAME; the watcher only rescans
// the more. IN_Q_OVERFLOW, queued by the kernel when events were lost, also makes it readable:
// counted as a change, it brings the rescan that recovers whatever was lost. The entries named
// to WatchChanges are watched themselves on the same instance, so that their changes in place
// signal it as a name change does, and nobody else's rewrites wake the worker.
struct TChangeNotification::Impl {
  explicit Impl(const std::filesystem::path& Folder) : Closes(Folder) {}
  TDescriptor Watch;
  int FolderWd = -1;
  std::map<std::string, int> Changes;  // entry -> its watch
  TCloseSignal Closes;
};

TChangeNotification::TChangeNotification(const std::filesystem::path& Folder)
    : impl_(std::make_unique<Impl>(Folder)) {
  // IN_ONLYDIR refuses a file given as the folder, as FindFirstChangeNotificationW does.
  constexpr std::uint32_t Events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
  impl_->Watch = Sys::NewWatch(Folder);
  if (impl_->Watch.Valid()) impl_->FolderWd = Sys::AddWatch(impl_->Watch, Folder, Events);
  if (impl_->FolderWd < 0) PosixError<EOSError>("Cannot watch folder", Folder, errno);
  // Opens are counted from now on, so that files created from here on need no quiet period
  // where the exclusive open can take no lease.
  TrackOpensIn(Folder);
}

TChangeNotification::~TChangeNotification() = default;

bool TChangeNotification::Rearm() {
  impl_->Closes.Drain();
  // IN_IGNORED: the kernel removed the watch (the folder was deleted or unmounted), so no
  // event will ever come again.
  bool Lost = false;
  const bool Drained = ReadEvents(QueueOf(impl_->Watch), [&](const inotify_event& Event) {
    Lost |= Event.wd == impl_->FolderWd && (Event.mask & IN_IGNORED) != 0;
  });
  return !Lost && Drained;
}

bool TChangeNotification::WatchChanges(const std::vector<std::filesystem::path>& Entries) {
  // Beyond this the entries are looked at on their schedule only; the system's limit on
  // watches is shared with every other program of the user.
  constexpr std::size_t MostWatched = 4096;
  // Written, closed after writing, attributes changed; never through a link.
  constexpr std::uint32_t Events = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DONT_FOLLOW;
  std::map<std::string, int> Next;
  bool All = Entries.size() <= MostWatched;
  for (std::size_t At = 0; At < Entries.size() && At < MostWatched; ++At) {
    const std::string& Name = Entries[At].native();
    if (const auto Known = impl_->Changes.find(Name); Known != impl_->Changes.end()) {
      Next.insert(impl_->Changes.extract(Known));
      continue;
    }
    const int Wd = Sys::AddWatch(impl_->Watch, Entries[At], Events);
    if (Wd >= 0)
      Next.emplace(Name, Wd);
    else
      All = false;  // gone already, or the limit on watches
  }
  // Another name of the same file (a hard link) shares its watch, which then stays.
  std::set<int> Kept;
  for (const auto& [Name, Wd] : Next) Kept.insert(Wd);
  for (const auto& [Name, Wd] : impl_->Changes)
    if (Wd != impl_->FolderWd && !Kept.contains(Wd)) Sys::RemoveWatch(impl_->Watch, Wd);
  impl_->Changes = std::move(Next);
  return All;
}

TCloseWatch TChangeNotification::WatchCloses(
    const std::vector<std::filesystem::path>& Entries,
    const std::vector<std::filesystem::path::string_type>& Unchanged) {
  return impl_->Closes.Watch(Entries, Unchanged);
}

bool TChangeNotification::CloseAwaited(const std::filesystem::path::string_type& Name) const {
  return impl_->Closes.Awaited(Name);
}

const TWaitable& TChangeNotification::Closes() const { return impl_->Closes; }

TNativeHandle TChangeNotification::Handle() const { return impl_->Watch.Get(); }

std::optional<TDiskSpace> DiskSpaceOf(const std::filesystem::path& Folder) {
  struct statvfs Info;
  if (Sys::DiskSpace(Folder, Info) != 0) return std::nullopt;
  // f_bavail: what an unprivileged writer may still use, which is what the archive may take.
  return TDiskSpace{static_cast<std::uint64_t>(Info.f_bavail) * Info.f_frsize,
                    static_cast<std::uint64_t>(Info.f_blocks) * Info.f_frsize};
}

struct TSearchRec::Impl {
  DIR* Dir = nullptr;
  std::filesystem::path Folder;
  std::string NamePattern;
  int Mask = 0;
  // The entry's own lstat, for the exclusive open that follows (listed.h); false when it
  // vanished before its look.
  bool Looked = false;
  struct stat Own {};
  // The folder for calls relative to it (listed.h), once asked for; Shared tells it was tried.
  std::shared_ptr<const TDescriptor> Relative;
  bool Shared = false;
  // The folder's own device, for the identity of an entry the caller knows (Known), looked at
  // once a listing, at the first such entry; Device false when that look failed.
  bool DeviceTried = false, Device = false;
  dev_t FolderDevice = 0;
};

TSearchRec::TSearchRec() : impl(std::make_unique<Impl>()) {}
TSearchRec::~TSearchRec() { FindClose(*this); }

namespace {

// Mixed so that the same inode number on another device (a mount point) differs.
std::uint64_t IdentityOf(ino_t Inode, dev_t Device) {
  return static_cast<std::uint64_t>(Inode) ^
         (static_cast<std::uint64_t>(Device) * 0x9E3779B97F4A7C15ull);
}

std::uint64_t IdentityOf(const struct stat& St) { return IdentityOf(St.st_ino, St.st_dev); }

// Whether the entry readdir gave is the file the caller knows by Expected, going by the inode
// number readdir itself names: the caller's entry then needs no look of its own.
bool StillKnown(TSearchRec::Impl& Listing, const dirent& Entry, std::uint64_t Expected) {
  if (Entry.d_type != DT_REG && Entry.d_type != DT_UNKNOWN) return false;
  if (!Listing.DeviceTried) {
    Listing.DeviceTried = true;
    struct stat Folder;
    Listing.Device = Sys::StatAt(dirfd(Listing.Dir), ".", Listing.Folder, Folder, 0) == 0;
    Listing.FolderDevice = Folder.st_dev;
  }
  return Listing.Device && IdentityOf(Entry.d_ino, Listing.FolderDevice) == Expected;
}

// What FindFirstFileW reports of an entry: a folder has the directory bit and no size.
void Describe(TSearchRec::Impl& Listing, const char* Name, TSearchRec& Rec) {
  const int Dir = dirfd(Listing.Dir);
  // The entry itself, never what a link points to: a link is its own kind of entry, and a
  // link retargeted changes its own time.
  struct stat& Own = Listing.Own;
  const std::filesystem::path Path = Listing.Folder / Name;
  Listing.Looked = Sys::StatAt(Dir, Name, Path, Own, AT_SYMLINK_NOFOLLOW) == 0;
  if (!Listing.Looked) {
    // Removed since readdir, it still counts: Windows would list it too.
    Rec.Attr = 0;
    Rec.Size = 0;
    Rec.Time = 0;
    Rec.Identity = 0;
    Rec.Type = TEntryType::File;
    return;
  }
  // Links are followed as Windows follows them when opening; a dangling one is described as
  // itself. Only a link needs the second look.
  struct stat Target {};
  const bool Followed = S_ISLNK(Own.st_mode) && Sys::StatAt(Dir, Name, Path, Target, 0) == 0;
  const struct stat& Info = Followed ? Target : Own;
  const bool IsDir = S_ISDIR(Info.st_mode);
  Rec.Attr = AttributesOf(Path, Own, Followed ? &Target : nullptr);
  Rec.Size = IsDir ? 0 : static_cast<std::uint64_t>(Info.st_size);
  Rec.Time = static_cast<std::int64_t>(Own.st_mtim.tv_sec) * 1'000'000'000 + Own.st_mtim.tv_nsec;
  Rec.Identity = IdentityOf(Own);
  Rec.Type = S_ISREG(Own.st_mode)   ? TEntryType::File
             : S_ISDIR(Own.st_mode) ? TEntryType::Folder
             : S_ISLNK(Own.st_mode) ? TEntryType::Link
                                    : TEntryType::Other;
}

}  // namespace

std::optional<std::uint64_t> EntryIdentity(const std::filesystem::path& Path) {
  struct stat St;
  if (Sys::LinkStat(Path, St) != 0) return std::nullopt;
  return IdentityOf(St);
}

bool SameFile(const std::filesystem::path& A, const std::filesystem::path& B) {
  struct stat OfA, OfB;
  return Sys::LinkStat(A, OfA) == 0 && Sys::LinkStat(B, OfB) == 0 && OfA.st_dev == OfB.st_dev &&
         OfA.st_ino == OfB.st_ino;
}

int FindFirst(const std::filesystem::path& Pattern, int Attr, TSearchRec& Rec) {
  FindClose(Rec);
  TSearchRec::Impl& Listing = *Rec.impl;
  Listing.Folder = Pattern.parent_path();
  if (Listing.Folder.empty()) Listing.Folder = ".";
  Listing.NamePattern = Pattern.filename().native();
  Listing.Mask = Attr;
  Listing.Dir = Sys::OpenFolder(Listing.Folder);
  if (!Listing.Dir) return errno ? errno : ENOENT;
  const int Result = FindNext(Rec);
  if (Result != 0) FindClose(Rec);
  return Result;
}

int FindNext(TSearchRec& Rec) {
  TSearchRec::Impl& Listing = *Rec.impl;
  if (!Listing.Dir) return EBADF;
  for (;;) {
    const dirent* Entry = Sys::ReadFolder(Listing.Dir, Listing.Folder);
    if (!Entry) return errno ? errno : ENOENT;
    const std::string_view Name = Entry->d_name;
    if (Name == "." || Name == "..") continue;
    if (!MatchesNamePattern<char>(Name, Listing.NamePattern)) continue;
    std::string Own(Name);
    if (Rec.Known) {
      const auto Expected = Rec.Known(Own);
      if (Expected && StillKnown(Listing, *Entry, *Expected)) {
        Listing.Looked = false;
        Rec.Described = false;
        Rec.Identity = *Expected;
        Rec.Name = std::filesystem::path(std::move(Own));
        return 0;
      }
    }
    Describe(Listing, Entry->d_name, Rec);
    if (!EntryKindWanted(Rec.Attr, Listing.Mask)) continue;
    Rec.Described = true;
    Rec.Name = std::filesystem::path(std::move(Own));
    return 0;
  }
}

// readdir's end is reported as ENOENT above, as is a folder that does not exist.
bool ListingComplete(int Result) { return Result == ENOENT; }

void FindClose(TSearchRec& Rec) {
  TSearchRec::Impl& Listing = *Rec.impl;
  if (Listing.Dir) closedir(Listing.Dir);
  Listing.Dir = nullptr;
  Listing.Looked = false;
  Listing.Relative.reset();
  Listing.Shared = false;
  Listing.DeviceTried = Listing.Device = false;
}

const struct stat* ListedStat(const TSearchRec& Rec) {
  const TSearchRec::Impl& Listing = *Rec.impl;
  return Listing.Dir && Listing.Looked ? &Listing.Own : nullptr;
}

std::shared_ptr<const TDescriptor> ListedFolder(const TSearchRec& Rec) {
  TSearchRec::Impl& Listing = *Rec.impl;
  if (!Listing.Dir) return nullptr;
  if (!Listing.Shared) {
    Listing.Shared = true;
    TDescriptor Folder = Sys::DuplicateFolder(dirfd(Listing.Dir), Listing.Folder);
    if (Folder.Valid()) Listing.Relative = std::make_shared<const TDescriptor>(std::move(Folder));
  }
  return Listing.Relative;
}

}  // namespace fp
