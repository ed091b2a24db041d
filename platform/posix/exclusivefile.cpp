// The exclusive open on Linux.
//
// Linux has no share modes, so "nobody else has the file open" is asked of the kernel with a
// write lease: fcntl(F_SETLEASE, F_WRLCK) is granted only while no other open file description
// of the file exists on this machine, for reading or for writing, in any process (our own
// included). The lease is kept while the file is held: another program's open then breaks it,
// which StillExclusive sees through F_GETLEASE, and that opener waits until we let go (at most
// /proc/sys/fs/lease-break-time seconds). Where the kernel refuses the lease for a reason other
// than a conflicting open (a file of another user), the descriptors listed in /proc and the
// folder's counted opens and closes (opentracker.h) stand in for it.
//
// Only a regular file of the folder itself is ever opened: the name is looked at without
// following a link, and opened with O_NOFOLLOW | O_NONBLOCK, so that neither a link swapped in
// meanwhile nor a pipe can lead the open elsewhere or make it wait.

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "format/pathbytes.h"
#include "platform/descriptors.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/inotifyevents.h"
#include "platform/posix/lease.h"
#include "platform/posix/listed.h"
#include "platform/posix/opentracker.h"
#include "platform/posix/oserror.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/waitingopens.h"

namespace fp {

namespace {

constexpr const char* InUseText = "The file is open in another process";
constexpr const char* NotRegularText = "Not a regular file";
constexpr const char* LinkText = "Is a symbolic link; it is left as it is";
constexpr const char* FifoText = "Is a pipe (FIFO), not a regular file; it is left as it is";
constexpr const char* SocketText = "Is a socket, not a regular file; it is left as it is";
constexpr const char* DeviceText = "Is a device, not a regular file; it is left as it is";
constexpr const char* ReadOnlyText = "The file is read-only";

struct TOpened {
  TDescriptor File;
  // Where the file was listed: the folder, open, and the name in it, for calls relative to it
  // (syscalls.h). No folder: the calls go by the whole path.
  std::shared_ptr<const TDescriptor> Folder;
  std::string Name;
  TDescriptor Watch;  // fallback only: an inotify descriptor that reports opens of the file
  bool Leased = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;                // at the open; under the lease nobody can change it
  int Error = 0;                 // when File is not valid
  const char* Reason = nullptr;  // when set, said instead of strerror(Error)
};

// The files this process holds. A second open of one of them from here is refused without
// touching the file: opening it would break our own lease, whereas on Windows the second open
// simply fails and the holder keeps the file.
class THeldFiles {
 public:
  bool Add(dev_t Device, ino_t Inode) {
    std::lock_guard Guard(lock_);
    return held_.emplace(Device, Inode).second;
  }
  void Remove(dev_t Device, ino_t Inode) {
    std::lock_guard Guard(lock_);
    held_.erase({Device, Inode});
  }

 private:
  std::mutex lock_;
  std::set<std::pair<dev_t, ino_t>> held_;
};

THeldFiles& HeldFiles() {
  static THeldFiles Files;
  return Files;
}

TOpened Failed(int Error, const char* Reason = nullptr) {
  TOpened Result;
  Result.Error = Error;
  Result.Reason = Reason;
  return Result;
}

// The refusals of the Windows open with share mode 0 that Linux would not make: anything but
// a regular file, and a read-only one even for root, whom permission bits do not stop.
// St comes from lstat or from the opened descriptor, never through a link.
std::optional<TOpened> Refusal(const struct stat& St) {
  if (S_ISDIR(St.st_mode)) return Failed(EISDIR);
  if (S_ISLNK(St.st_mode)) return Failed(ELOOP, LinkText);
  if (S_ISFIFO(St.st_mode)) return Failed(EINVAL, FifoText);
  if (S_ISSOCK(St.st_mode)) return Failed(EINVAL, SocketText);
  if (S_ISCHR(St.st_mode) || S_ISBLK(St.st_mode)) return Failed(EINVAL, DeviceText);
  if (!S_ISREG(St.st_mode)) return Failed(EINVAL, NotRegularText);
  if (!(St.st_mode & S_IWUSR)) return Failed(EACCES, ReadOnlyText);
  return std::nullopt;
}

// Network file systems may answer EAGAIN to a write lease because the server granted no write
// delegation, even when nothing on this machine has the file open. Nullopt when the file system
// cannot be told: each caller then takes the answer that trusts the lease the less.
std::optional<bool> LeaseMayBeRefusedWithoutOpens(const TDescriptor& File) {
  struct statfs Fs;
  if (Sys::FileSystemStat(File, Fs) != 0) return std::nullopt;
  switch (static_cast<unsigned long>(Fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
      return true;
    default:
      return false;
  }
}

// Where a lease alone tells whether anybody else has a file open: for files of an owner on a
// device where a lease was granted before, on a file system that never refuses one without an
// open (LeaseMayBeRefusedWithoutOpens). Our own open of such a file needs no catching up of the
// folder's counted opens first (opentracker.h): the count is asked only where no lease can be
// had, and a merge of our open with another program's there is one more of the merges the
// quiet period already stands for. A burst spared a read of the queue per file; the queue is
// still read every so often, so that it never overflows meanwhile. Any thread.
class TLeaseDecides {
 public:
  bool For(const struct stat& St) {
    std::lock_guard Guard(lock_);
    if (!known_.contains({St.st_dev, St.st_uid})) return false;
    return ++spared_ % CatchUpEvery != 0;
  }
  void Granted(const struct stat& St, const TDescriptor& File) {
    std::lock_guard Guard(lock_);
    if (!known_.contains({St.st_dev, St.st_uid}) &&
        !LeaseMayBeRefusedWithoutOpens(File).value_or(true))
      known_.emplace(St.st_dev, St.st_uid);
  }
  // A lease refused for another reason than an open: the count decides there from now on.
  void Refused(const struct stat& St) {
    std::lock_guard Guard(lock_);
    known_.erase({St.st_dev, St.st_uid});
  }

 private:
  // Our own opens, renames and deletions queue a few events a file; the kernel keeps 16,384.
  static constexpr unsigned CatchUpEvery = 256;
  std::mutex lock_;
  std::set<std::pair<dev_t, uid_t>> known_;
  unsigned spared_ = 0;
};

TLeaseDecides& LeaseDecides() {
  static TLeaseDecides Devices;
  return Devices;
}

bool AllDigits(const char* Name) {
  if (!*Name) return false;
  for (; *Name; ++Name)
    if (*Name < '0' || *Name > '9') return false;
  return true;
}

// The fallback where no lease can be had (a file the process does not own without CAP_LEASE, a
// file system without leases, leases disabled): answers whether any descriptor in /proc other
// than OwnFd of this process refers to the file, or nullopt when /proc cannot be read at all.
// It is weaker than a lease: it sees only processes whose /proc/PID/fd we may read (all of them
// for root, our own user's otherwise) and not a mapping whose descriptor was closed.
std::optional<bool> OpenElsewhere(dev_t Device, ino_t Inode, int OwnFd) {
  const std::filesystem::path ProcFolder = "/proc";
  DIR* Proc = Sys::OpenFolder(ProcFolder);
  if (!Proc) return std::nullopt;
  const long Self = static_cast<long>(getpid());
  bool Found = false;
  while (!Found) {
    const dirent* Process = Sys::ReadFolder(Proc, ProcFolder);
    if (!Process) {
      if (errno != 0) {  // cut short: nothing can be told
        closedir(Proc);
        return std::nullopt;
      }
      break;
    }
    if (!AllDigits(Process->d_name)) continue;
    const std::filesystem::path FdDir = ProcFolder / Process->d_name / "fd";
    TDescriptor Listed = Sys::Open(FdDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!Listed.Valid()) continue;  // ended meanwhile, or not ours to read
    const int DirFd = Listed.Get();
    DIR* Fds = fdopendir(DirFd);
    if (!Fds) continue;
    Listed.Release();  // closedir closes it
    const bool IsSelf = std::strtol(Process->d_name, nullptr, 10) == Self;
    while (const dirent* Entry = Sys::ReadFolder(Fds, FdDir)) {
      if (!AllDigits(Entry->d_name)) continue;
      if (IsSelf && std::atoi(Entry->d_name) == OwnFd) continue;
      struct stat St;  // follows the descriptor's link to the open file without opening it
      if (Sys::StatAt(DirFd, Entry->d_name, FdDir / Entry->d_name, St, 0) == 0 &&
          St.st_dev == Device && St.st_ino == Inode) {
        Found = true;
        break;
      }
    }
    closedir(Fds);
  }
  closedir(Proc);
  return Found;
}

// Fallback: an inotify watch on the open file itself (through our descriptor, so no rename can
// swap it) reports every later open, which a lease would have reported as a break.
TDescriptor WatchOpens(const TDescriptor& File) {
  TDescriptor Watch = Sys::NewWatch(File.Path());
  if (Watch.Valid() && Sys::AddWatchOn(Watch, File, IN_OPEN) < 0) Watch.Reset();
  return Watch;
}

// Answers whether the watch reported an open (or lost events, which may have been opens). A
// queue that cannot be read counts as an open: the file is then kept rather than deleted.
bool OpenReported(const TDescriptor& Watch) {
  bool Reported = false;
  const bool Read = ReadEvents(
      [&Watch](void* Buffer, std::size_t Size) { return Sys::ReadWatch(Watch, Buffer, Size); },
      [&](const inotify_event& Event) {
        if (Event.mask & (IN_OPEN | IN_Q_OVERFLOW)) Reported = true;
      });
  return Reported || !Read;
}

// The claim on a file's identity, made before the open so that two threads of ours never both
// open it; given up again unless the open succeeds.
struct THeldClaim {
  dev_t Device;
  ino_t Inode;
  bool Kept = false;
  ~THeldClaim() {
    if (!Kept) HeldFiles().Remove(Device, Inode);
  }
};

// Lets go of what a failed open holds so far; the folder's counted opens catch up after it.
TOpened FailOpen(TOpened& Result, int Error, const char* Reason = nullptr) {
  Result.Watch.Reset();
  Result.File.Reset();
  CatchUpOpens();
  return Failed(Error, Reason);
}

// Opens the file by name for the release test, in the listed folder where there is one; the
// failure when it cannot.
std::optional<TOpened> OpenByName(TOpened& Result, const std::filesystem::path& Path,
                                  const struct stat& St) {
  if (!LeaseDecides().For(St)) CatchUpOpens();
  // O_NONBLOCK: an open of a file that another process holds under a lease fails at once
  // (EWOULDBLOCK) instead of waiting for the lease to be given up, and a pipe swapped in
  // meanwhile does not wait for a writer. O_NOFOLLOW: a link swapped in is not followed.
  // O_NOATIME for our own user's files (only the owner may ask): the read that follows would
  // otherwise update the access time of a file that is about to go, a write to the disk's
  // journal for every file of a burst.
  static const uid_t User = ::geteuid();
  constexpr int Flags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  const bool Quiet = St.st_uid == User;
  const int In = Result.Folder ? Result.Folder->Get() : AT_FDCWD;
  const char* Name = Result.Folder ? Result.Name.c_str() : Path.c_str();
  Result.File = Sys::OpenAt(In, Name, Path, Quiet ? Flags | O_NOATIME : Flags);
  if (!Result.File.Valid() && Quiet && errno == EPERM)
    Result.File = Sys::OpenAt(In, Name, Path, Flags);
  if (Result.File.Valid()) return std::nullopt;
  if (errno == EWOULDBLOCK) return FailOpen(Result, errno, InUseText);
  return errno == ELOOP ? FailOpen(Result, errno, LinkText) : FailOpen(Result, errno);
}

// The look at the opened descriptor, which decides: a regular file, the one the name showed.
std::optional<TOpened> LookAtOpened(TOpened& Result, struct stat& St) {
  if (Sys::FileStat(Result.File, St) != 0) return FailOpen(Result, errno);
  if (auto Refused = Refusal(St)) return FailOpen(Result, Refused->Error, Refused->Reason);
  // Another file took the name between the look and the open; it is tried again next time.
  if (St.st_dev != Result.Device || St.st_ino != Result.Inode)
    return FailOpen(Result, EAGAIN, InUseText);
  Result.Size = St.st_size;
  return std::nullopt;
}

// Where no lease is to be had (errno holds why): whether another open of the file may exist
// all the same. The failure when one may; else the file is held, under a watch for opens.
std::optional<TOpened> TestWithoutLease(TOpened& Result, const std::filesystem::path& Path,
                                        const struct stat& St) {
  if (errno == EAGAIN && !LeaseMayBeRefusedWithoutOpens(Result.File).value_or(false))
    return FailOpen(Result, EAGAIN, InUseText);
  // No lease to be had: watch first, then look, so that no open falls between the two. Our own
  // open is the one counted open the folder's tracker leaves out.
  // The counted opens and the quiet period are asked first: they cost a look at a table,
  // whereas the list in /proc costs a look at every descriptor of every process, and the
  // worker asks again and again while the quiet period runs.
  Result.Watch = WatchOpens(Result.File);
  if (MayBeOpenElsewhere(Path, St, 1) ||
      OpenElsewhere(Result.Device, Result.Inode, Result.File.Get()).value_or(false)) {
    NoteHeldWithoutLease(St);
    return FailOpen(Result, EAGAIN, InUseText);
  }
  return std::nullopt;
}

// Listed: the entry's lstat as a listing made it just now, which stands for the look here.
// Folder: the listing's folder (ListedFolder), for the open by name in it.
TOpened OpenExclusive(const std::filesystem::path& Path, const struct stat* Listed = nullptr,
                      std::shared_ptr<const TDescriptor> Folder = nullptr) {
  // Looked at before opening, so that no FIFO, device or socket named like a text file is ever
  // opened (an open can block or have side effects there); checked again on the descriptor,
  // as the name may have changed in between. Either look is a moment before the open, so the
  // check on the descriptor is what decides.
  struct stat St;
  if (Listed)
    St = *Listed;
  else if (Sys::LinkStat(Path, St) != 0)
    return Failed(errno);
  if (auto Refused = Refusal(St)) return std::move(*Refused);

  TOpened Result;
  Result.Device = St.st_dev;
  Result.Inode = St.st_ino;
  if (Folder) {
    Result.Folder = std::move(Folder);
    Result.Name = Path.filename().native();
  }
  if (!HeldFiles().Add(Result.Device, Result.Inode)) return Failed(EAGAIN, InUseText);
  THeldClaim Claim{Result.Device, Result.Inode};

  // A file that another program held when the close watch began is tested on the descriptor
  // kept for it, so that the test opens and closes nothing (waitingopens.h).
  const TFileIdentity Identity{Result.Device, Result.Inode};
  TWaiting Waiting = TakeWaiting(Identity);
  if (Waiting.File.Valid())
    Result.File = std::move(Waiting.File);
  else if (auto Failure = OpenByName(Result, Path, St))
    return std::move(*Failure);
  // The lease first, then the look at the descriptor: a writer that opened, wrote and closed
  // the file between that look and the lease would leave the size short, and the store would
  // archive the file cut and then delete it. Under the lease nobody can change it. Anything
  // but a regular file refuses the lease and is refused below.
  const bool Leased = TakeLease(Result.File, F_WRLCK);
  const int LeaseError = errno;
  if (auto Failure = LookAtOpened(Result, St)) return std::move(*Failure);

  if (Leased) {
    LeaseDecides().Granted(St, Result.File);
    Result.Leased = true;
    Claim.Kept = true;
    return Result;
  }
  if (LeaseError != EAGAIN) LeaseDecides().Refused(St);
  errno = LeaseError;
  // Still held by its other program: the kept descriptor stays kept.
  if (errno == EAGAIN && Waiting.Owner != 0) {
    Waiting.File = std::move(Result.File);
    ReturnWaiting(Identity, std::move(Waiting));
    return Failed(EAGAIN, InUseText);
  }
  if (auto Failure = TestWithoutLease(Result, Path, St)) return std::move(*Failure);
  Claim.Kept = true;
  return Result;
}

// The last close of a deleted file is where the file system frees its blocks, and a disk that
// discards freed blocks synchronously makes that close cost several times the rest of the
// deletion (0.2 to 0.4 ms a file on such a disk). Nobody waits for it: the file has no name
// any more and nobody else has it open, so it is closed by threads of their own while the
// deletions of a batch go on. Several, as such a disk takes further discards meanwhile at
// little cost to the first. A closer gathers a run of descriptors before it closes them, for a
// few milliseconds at most, and is woken for a queue that was empty and for each run that has
// gathered: a wake and a handed lock per file cost a burst more than the closes themselves on a
// disk that discards later. A queue that empties while a closer gathers wakes nobody: that
// closer takes what comes within its few milliseconds (waking a closer each time the queue
// had emptied cost a burst 0.6 futex calls a file). The only timed wait is while descriptors
// wait.
class TDeferredCloses {
 public:
  ~TDeferredCloses() {
    {
      std::lock_guard Guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& Thread : threads_)
      if (Thread.joinable()) Thread.join();
  }

  // Takes Fd over; closes it at once when enough wait already, so that the descriptors waiting
  // here never take the room a batch counts on.
  void Add(int Fd) {
    static const std::size_t MaxWaiting = std::clamp<std::size_t>(OpenFileLimit() / 8, 1, 1024);
    bool Kept = false, Wake = false;
    {
      std::lock_guard Guard(lock_);
      if (!stopping_ && waiting_.size() < MaxWaiting) {
        if (!threads_[0].joinable())
          for (std::thread& Thread : threads_) Thread = std::thread([this] { Run(); });
        waiting_.push_back(Fd);
        Kept = true;
        // A closer that gathers already takes this one within its few milliseconds.
        Wake = (waiting_.size() == 1 && gathering_ == 0) || waiting_.size() % RunLength == 0;
      }
    }
    // Woken once the lock is free, so that the closer does not at once wait for it again.
    if (Wake) wake_.notify_one();
    if (!Kept) ::close(Fd);
  }

 private:
  static constexpr std::size_t RunLength = 32;
  static constexpr std::chrono::milliseconds Gathering{5};

  void Run() {
    std::vector<int> Taken;
    Taken.reserve(RunLength);
    std::unique_lock Guard(lock_);
    for (;;) {
      // One closer at a time gathers a run; the others wait for a full one. Each closer that
      // gathered on its own timer woke every few milliseconds, and its wake and its retaken
      // lock were most of the futex calls a burst made.
      wake_.wait(Guard, [this] {
        return stopping_ || waiting_.size() >= RunLength || (!waiting_.empty() && gathering_ == 0);
      });
      if (waiting_.empty()) return;
      if (!stopping_ && waiting_.size() < RunLength) {
        ++gathering_;
        wake_.wait_for(Guard, Gathering,
                       [this] { return stopping_ || waiting_.size() >= RunLength; });
        --gathering_;
      }
      const std::size_t Count = std::min(waiting_.size(), RunLength);
      Taken.assign(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(Count));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(Count));
      Guard.unlock();
      for (const int Fd : Taken) ::close(Fd);
      Guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<int> waiting_;
  int gathering_ = 0;  // closers waiting for a run to gather
  bool stopping_ = false;
  std::thread threads_[4];
};

TDeferredCloses& DeferredCloses() {
  static TDeferredCloses Closes;
  return Closes;
}

std::string OpenErrorText(const std::filesystem::path& Path, const TOpened& Result) {
  if (!Result.Reason) return PosixErrorText("Cannot open file", Path, Result.Error);
  return "Cannot open file " + QuotedPath(Path) + ". " + Result.Reason;
}

}  // namespace

struct TExclusiveFile::Impl {
  explicit Impl(TOpened Opened) : File(std::move(Opened)) {}
  ~Impl() {
    // Closing the last descriptor also gives up the lease, which lets a waiting opener go on.
    File.Watch.Reset();
    if (File.File.Valid()) {
      File.File.Reset();
      CatchUpOpens();
    }
    HeldFiles().Remove(File.Device, File.Inode);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  TOpened File;
  bool Broken = false;  // fallback: an open by someone else has been seen
};

TExclusiveFile::TExclusiveFile(std::filesystem::path Path, std::unique_ptr<Impl> Held)
    : path_(std::move(Path)), impl_(std::move(Held)) {}

TExclusiveFile::~TExclusiveFile() = default;

std::unique_ptr<TExclusiveFile> TExclusiveFile::Hold(const std::filesystem::path& Path,
                                                     bool Raise) {
  TOpened Opened = OpenExclusive(Path);
  if (Opened.File.Valid())
    return std::unique_ptr<TExclusiveFile>(
        new TExclusiveFile(Path, std::make_unique<Impl>(std::move(Opened))));
  if (Raise) throw EFOpenError(OpenErrorText(Path, Opened), ErrorKindOf(Opened.Error));
  return nullptr;
}

std::unique_ptr<TExclusiveFile> TExclusiveFile::HoldListed(const std::filesystem::path& Path,
                                                           const TSearchRec& Listed, bool Raise) {
  // Only for the entry the listing is at; anything else is looked at afresh.
  const struct stat* Seen = Path.filename() == Listed.Name ? ListedStat(Listed) : nullptr;
  std::shared_ptr<const TDescriptor> Folder = Seen ? ListedFolder(Listed) : nullptr;
  if (Folder && Path.parent_path().native() != Folder->Path().native()) Folder.reset();
  TOpened Opened = OpenExclusive(Path, Seen, std::move(Folder));
  if (Opened.File.Valid())
    return std::unique_ptr<TExclusiveFile>(
        new TExclusiveFile(Path, std::make_unique<Impl>(std::move(Opened))));
  if (Raise) throw EFOpenError(OpenErrorText(Path, Opened), ErrorKindOf(Opened.Error));
  return nullptr;
}

std::vector<std::uint8_t> TExclusiveFile::ReadAll() {
  if (!impl_) PosixError<EOSError>("Cannot read file", path_, EBADF);
  const TDescriptor& File = impl_->File.File;
  std::vector<std::uint8_t> Bytes;
  Bytes.reserve(static_cast<std::size_t>(FileSize()));
  std::uint8_t Chunk[65536];
  for (off_t At = 0;;) {
    const ssize_t Length = Sys::ReadAt(File, Chunk, sizeof Chunk, At);
    if (Length < 0 && errno == EINTR) continue;
    if (Length < 0) PosixError<EOSError>("Cannot read file", path_, errno);
    if (Length == 0) break;
    Bytes.insert(Bytes.end(), Chunk, Chunk + Length);
    At += Length;
  }
  return Bytes;
}

bool TExclusiveFile::StillExclusive() const {
  if (!impl_) return false;
  Impl& Held = *impl_;
  // During a break F_GETLEASE answers the type being broken to; after a forced break, none.
  if (Held.File.Leased) return LeaseHeld(Held.File.File) == F_WRLCK;
  if (!Held.Broken) {
    if (Held.File.Watch.Valid())
      Held.Broken = OpenReported(Held.File.Watch);
    else
      Held.Broken =
          OpenElsewhere(Held.File.Device, Held.File.Inode, Held.File.File.Get()).value_or(false);
  }
  return !Held.Broken;
}

namespace {

// A held file's entry: its name and whole path, and the folder to name it in (AT_FDCWD with
// the whole path as the name where the file was not held from a listing).
struct TEntry {
  int Folder = AT_FDCWD;
  std::string Name;
  std::filesystem::path Path;
  const char* At() const { return Folder == AT_FDCWD ? Path.c_str() : Name.c_str(); }
};

// Whether Entry still leads to the held file: a rename does not break a lease, so a file put in
// its place must never be taken for it.
bool NamesFile(const TEntry& Entry, dev_t Device, ino_t Inode) {
  struct stat St;
  return Sys::StatAt(Entry.Folder, Entry.At(), Entry.Path, St, AT_SYMLINK_NOFOLLOW) == 0 &&
         St.st_dev == Device && St.st_ino == Inode;
}

// A name beside the file's that no "*.txt" listing matches: "<name>.<8 hex>.del", or
// ".<8 hex>.del" where the longer one would not fit into a file name.
TEntry AsideEntryFor(const TEntry& File) {
  static thread_local std::mt19937 Generator{std::random_device{}()};
  char Suffix[16];
  std::snprintf(Suffix, sizeof Suffix, ".%08x.del", static_cast<unsigned>(Generator()));
  std::string Name = File.Path.filename().native();
  if (Name.size() + 13 > 255) Name.clear();
  Name += Suffix;
  std::filesystem::path Path = File.Path.parent_path() / Name;
  return {File.Folder, std::move(Name), std::move(Path)};
}

int RenameEntry(const TEntry& From, const TEntry& To) {
  return Sys::RenameAt(From.Folder, From.At(), To.At(), From.Path, To.Path, false);
}

}  // namespace

bool TExclusiveFile::DeleteAndClose(bool* Opened, std::exception_ptr* Failure) {
  if (Opened) *Opened = false;
  if (Failure) *Failure = nullptr;
  if (!impl_) return false;
  const dev_t Device = impl_->File.Device;
  const ino_t Inode = impl_->File.Inode;
  bool Gone = false;
  // An opener that looked the name up before the deletion would wait for the lease and then
  // write into the deleted file. So the name is moved aside first, where no opener finds it any
  // longer; then the aside name is checked to lead to the held file (the name may have been
  // given to another file meanwhile: a rename over it breaks no lease) and the lease is looked
  // at once more, and only then is the file removed. An opener that came at any step before
  // finds the file under its own name again; where that name was taken meanwhile, the file
  // stays under the aside name, so that nothing is lost. Before the rename only the lease is
  // looked at: once another program has opened the file, its name must stay where it is, or a
  // writer that creates the file by name in that moment (a shell's ">") makes a new one and
  // strands this one under the aside name.
  int Refused = 0;  // the error of a rename or deletion the system refused
  if (StillExclusive()) {
    // In the folder it was listed in, by name: the folder's path is not walked again for each
    // step, and a folder renamed meanwhile is still the one the file is in.
    const TOpened& Held = impl_->File;
    const TEntry File{Held.Folder ? Held.Folder->Get() : AT_FDCWD, Held.Name, path_};
    TEntry Aside;
    int Moved = -1;
    for (int Attempt = 0; Attempt < 16 && Moved != 0; ++Attempt) {
      Aside = AsideEntryFor(File);
      Moved = RenameEntry(File, Aside);
      if (Moved != 0 && errno != EEXIST) break;
    }
    if (Moved != 0) Refused = errno;
    if (Moved == 0) {
      if (NamesFile(Aside, Device, Inode) && StillExclusive()) {
        Gone = Sys::DeleteAt(Aside.Folder, Aside.At(), Aside.Path) == 0;
        if (!Gone) Refused = errno;
      }
      if (!Gone) RenameEntry(Aside, File);
    }
  }
  // A deleted file's close cannot merge with another program's in the folder's count of opens:
  // its name is gone, and nobody else has it open.
  if (Gone) DeferredCloses().Add(impl_->File.File.Release());
  // Looked at last: an opener that came at any step above kept the file.
  const bool Taken = !Gone && !StillExclusive();
  if (Opened) *Opened = Taken;
  if (Failure && Refused != 0 && !Taken)
    *Failure = std::make_exception_ptr(
        EOSError(PosixErrorText("Cannot delete file", path_, Refused), ErrorKindOf(Refused)));
  impl_.reset();
  return Gone;
}

void TExclusiveFile::MakeDurable(const std::vector<std::unique_ptr<TExclusiveFile>>& Files) {
  // One syncfs per file system: it writes back every dirty page and commits the journal, so it
  // covers the files' data and sizes and every rename and unlink done in the folder before it.
  std::set<dev_t> Flushed;
  for (const auto& File : Files) {
    if (!File || !File->impl_ || !Flushed.insert(File->impl_->File.Device).second) continue;
    if (Sys::FlushFileSystem(File->impl_->File.File, File->path_.parent_path()) != 0)
      PosixError<EOSError>("Cannot flush file", File->path_, errno);
  }
}

std::size_t TExclusiveFile::ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) {
  if (!impl_) PosixError<EOSError>("Cannot read file", path_, EBADF);
  // The end is known under the lease (see FileSize): the read that would find it is spared.
  if (impl_->File.Leased && Offset >= static_cast<std::uint64_t>(impl_->File.Size)) return 0;
  for (;;) {
    const ssize_t Got = Sys::ReadAt(impl_->File.File, Data, Size, static_cast<off_t>(Offset));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) PosixError<EOSError>("Cannot read file", path_, errno);
    return static_cast<std::size_t>(Got);
  }
}

std::uint64_t TExclusiveFile::FileSize() const {
  struct stat St;
  if (!impl_) PosixError<EOSError>("Cannot read file", path_, EBADF);
  // A writer, a truncation and even an open by anybody else break the lease first and wait
  // until we let the file go, so the size stays as it was at the open. Where a break timed
  // out meanwhile, StillExclusive answers false and the file is kept to be archived again:
  // a size read too early costs nothing.
  if (impl_->File.Leased) return static_cast<std::uint64_t>(impl_->File.Size);
  if (Sys::FileStat(impl_->File.File, St) != 0)
    PosixError<EOSError>("Cannot read file", path_, errno);
  return static_cast<std::uint64_t>(St.st_size);
}

}  // namespace fp
