// The exclusive open on Linux.
//
// Linux has no share modes, so "nobody else has the file open" is asked of the kernel with a
// write lease: fcntl(F_SETLEASE, F_WRLCK) is granted only while no other open file description
// of the file exists on this machine, for reading or for writing, in any process (our own
// included). The lease is kept while the file is held: another program's open then breaks it,
// which StillExclusive sees through F_GETLEASE, and that opener waits until we let go (at most
// /proc/sys/fs/lease-break-time seconds). Where the kernel refuses the lease for a reason other
// than a conflicting open, the descriptors listed in /proc stand in for it (see OpenElsewhere).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "exceptions.h"
#include "files.h"
#include "oserror.h"

namespace {

// A lease break is announced to the holder by a signal, SIGIO unless F_SETSIG names another,
// and SIGIO ends the process. SIGURG is ignored by default, so the kernel drops the signal as
// it is raised: no handler runs and no system call in any thread is interrupted. It is also a
// classic signal, so it never queues up and never falls back to SIGIO as a full real-time
// queue would. The break itself is read with F_GETLEASE, not from the signal.
constexpr int LeaseBreakSignal = SIGURG;

constexpr const char* InUseText = "The file is open in another process";
constexpr const char* NotRegularText = "Not a regular file";
constexpr const char* ReadOnlyText = "The file is read-only";

struct TOpened {
  int Fd = -1;
  int Watch = -1;  // fallback only: an inotify descriptor that reports opens of the file
  bool Leased = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  int Error = 0;                 // when Fd < 0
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

void CloseFd(int& Fd) {
  if (Fd >= 0) close(Fd);
  Fd = -1;
}

// The refusals of the Windows open with share mode 0 that Linux would not make: anything but
// a regular file, and a read-only one even for root, whom permission bits do not stop.
std::optional<TOpened> Refusal(const struct stat& St) {
  if (S_ISDIR(St.st_mode)) return Failed(EISDIR);
  if (!S_ISREG(St.st_mode)) return Failed(EINVAL, NotRegularText);
  if (!(St.st_mode & S_IWUSR)) return Failed(EACCES, ReadOnlyText);
  return std::nullopt;
}

// Network file systems may answer EAGAIN to a write lease because the server granted no write
// delegation, even when nothing on this machine has the file open.
bool LeaseMayBeRefusedWithoutOpens(int Fd) {
  struct statfs Fs;
  if (fstatfs(Fd, &Fs) != 0) return false;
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
  DIR* Proc = opendir("/proc");
  if (!Proc) return std::nullopt;
  const long Self = static_cast<long>(getpid());
  bool Found = false;
  while (!Found) {
    const dirent* Process = readdir(Proc);
    if (!Process) break;
    if (!AllDigits(Process->d_name)) continue;
    const std::string FdDir = std::string("/proc/") + Process->d_name + "/fd";
    const int DirFd = open(FdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DirFd < 0) continue;  // ended meanwhile, or not ours to read
    DIR* Fds = fdopendir(DirFd);
    if (!Fds) {
      close(DirFd);
      continue;
    }
    const bool IsSelf = std::strtol(Process->d_name, nullptr, 10) == Self;
    while (const dirent* Entry = readdir(Fds)) {
      if (!AllDigits(Entry->d_name)) continue;
      if (IsSelf && std::atoi(Entry->d_name) == OwnFd) continue;
      struct stat St;  // follows the descriptor's link to the open file without opening it
      if (fstatat(DirFd, Entry->d_name, &St, 0) == 0 && St.st_dev == Device && St.st_ino == Inode) {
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
int WatchOpens(int Fd) {
  const int Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (Watch < 0) return -1;
  const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
  if (inotify_add_watch(Watch, Self.c_str(), IN_OPEN) < 0) {
    close(Watch);
    return -1;
  }
  return Watch;
}

// Answers whether the watch reported an open (or lost events, which may have been opens).
bool OpenReported(int Watch) {
  alignas(inotify_event) char Buffer[4096];
  bool Reported = false;
  for (;;) {
    const ssize_t Length = read(Watch, Buffer, sizeof Buffer);
    if (Length < 0 && errno == EINTR) continue;
    if (Length <= 0) break;
    for (ssize_t At = 0; At < Length;) {
      const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
      if (Event->mask & (IN_OPEN | IN_Q_OVERFLOW)) Reported = true;
      At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
    }
  }
  return Reported;
}

TOpened OpenExclusive(const std::filesystem::path& Path) {
  // Looked at before opening, so that no FIFO, device or socket named like a text file is ever
  // opened (an open can block or have side effects there); checked again on the descriptor,
  // as the name may have changed in between.
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) return Failed(errno);
  if (auto Refused = Refusal(St)) return *Refused;

  TOpened Result;
  Result.Device = St.st_dev;
  Result.Inode = St.st_ino;
  // Claimed before the open, so that two threads of ours never both open it.
  if (!HeldFiles().Add(Result.Device, Result.Inode)) return Failed(EAGAIN, InUseText);
  struct TRelease {  // gives the claim up again unless the open succeeds
    TOpened* File;
    ~TRelease() {
      if (File->Fd < 0) HeldFiles().Remove(File->Device, File->Inode);
    }
  } Release{&Result};
  auto Fail = [&Result](int Error, const char* Reason = nullptr) {
    CloseFd(Result.Watch);
    CloseFd(Result.Fd);
    return Failed(Error, Reason);
  };

  // O_NONBLOCK: an open of a file that another process holds under a lease fails at once
  // (EWOULDBLOCK) instead of waiting for the lease to be given up.
  Result.Fd = open(Path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Result.Fd < 0) return errno == EWOULDBLOCK ? Fail(errno, InUseText) : Fail(errno);
  if (fstat(Result.Fd, &St) != 0) return Fail(errno);
  if (auto Refused = Refusal(St)) return Fail(Refused->Error, Refused->Reason);
  // Another file took the name between the look and the open; it is tried again next time.
  if (St.st_dev != Result.Device || St.st_ino != Result.Inode) return Fail(EAGAIN, InUseText);

  // The signal must be chosen before the lease exists, since a break can come at once.
  if (fcntl(Result.Fd, F_SETSIG, LeaseBreakSignal) == 0 &&
      fcntl(Result.Fd, F_SETLEASE, F_WRLCK) == 0) {
    Result.Leased = true;
    return Result;
  }
  if (errno == EAGAIN && !LeaseMayBeRefusedWithoutOpens(Result.Fd)) return Fail(EAGAIN, InUseText);
  // No lease to be had: watch first, then look, so that no open falls between the two.
  Result.Watch = WatchOpens(Result.Fd);
  if (OpenElsewhere(Result.Device, Result.Inode, Result.Fd).value_or(false))
    return Fail(EAGAIN, InUseText);
  return Result;
}

std::string OpenErrorText(const std::filesystem::path& Path, const TOpened& Result) {
  if (!Result.Reason) return PosixErrorText("Cannot open file", Path, Result.Error);
  return "Cannot open file \"" + Path.string() + "\". " + Result.Reason;
}

}  // namespace

struct TExclusiveFile::Impl {
  explicit Impl(const TOpened& Opened) : File(Opened) {}
  ~Impl() {
    // Closing the last descriptor also gives up the lease, which lets a waiting opener go on.
    CloseFd(File.Watch);
    CloseFd(File.Fd);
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

std::unique_ptr<TExclusiveFile> TExclusiveFile::TryOpen(const std::filesystem::path& Path) {
  const TOpened Opened = OpenExclusive(Path);
  if (Opened.Fd < 0) return nullptr;
  return std::unique_ptr<TExclusiveFile>(new TExclusiveFile(Path, std::make_unique<Impl>(Opened)));
}

std::unique_ptr<TExclusiveFile> TExclusiveFile::Open(const std::filesystem::path& Path) {
  const TOpened Opened = OpenExclusive(Path);
  if (Opened.Fd < 0) throw EFOpenError(OpenErrorText(Path, Opened));
  return std::unique_ptr<TExclusiveFile>(new TExclusiveFile(Path, std::make_unique<Impl>(Opened)));
}

std::vector<std::uint8_t> TExclusiveFile::ReadAll() {
  if (!impl_) throw EOSError(PosixErrorText("Cannot read file", path_, EBADF));
  const int Fd = impl_->File.Fd;
  std::vector<std::uint8_t> Bytes;
  struct stat St;
  if (fstat(Fd, &St) == 0 && St.st_size > 0) Bytes.reserve(static_cast<std::size_t>(St.st_size));
  std::uint8_t Chunk[65536];
  for (off_t At = 0;;) {
    const ssize_t Length = pread(Fd, Chunk, sizeof Chunk, At);
    if (Length < 0 && errno == EINTR) continue;
    if (Length < 0) throw EOSError(PosixErrorText("Cannot read file", path_, errno));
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
  if (Held.File.Leased) return fcntl(Held.File.Fd, F_GETLEASE) == F_WRLCK;
  if (!Held.Broken) {
    if (Held.File.Watch >= 0)
      Held.Broken = OpenReported(Held.File.Watch);
    else
      Held.Broken = OpenElsewhere(Held.File.Device, Held.File.Inode, Held.File.Fd).value_or(false);
  }
  return !Held.Broken;
}

bool TExclusiveFile::DeleteAndClose() {
  if (!impl_) return false;
  bool Gone = false;
  if (StillExclusive()) {
    // A rename does not break a lease: make sure the name still leads to the file we hold
    // before removing it, so that a file put in its place is never deleted.
    struct stat St;
    if (lstat(path_.c_str(), &St) == 0 && St.st_dev == impl_->File.Device &&
        St.st_ino == impl_->File.Inode)
      Gone = unlink(path_.c_str()) == 0;
  }
  impl_.reset();
  return Gone;
}
