// Whole-file reads and atomic replacement with POSIX calls.

#include "storage.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>

#include "exceptions.h"
#include "oserror.h"
#include "storage_backend.h"

namespace {

// A descriptor closed on every path out.
class TDescriptor {
 public:
  explicit TDescriptor(int Fd = -1) : fd_(Fd) {}
  ~TDescriptor() { Reset(); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return fd_; }
  void Assign(int Fd) {
    Reset();
    fd_ = Fd;
  }
  // Closes now and answers close()'s result, which a write-back must check.
  int Reset() {
    const int Result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return Result;
  }

 private:
  int fd_;
};

[[noreturn]] void RaiseCreate(const std::string& What, const std::filesystem::path& Path,
                              int Error) {
  throw EFCreateError(PosixErrorText(What, Path, Error));
}

// Renames without replacing: renameat2 where the file system has it, else a hard link, which
// fails on an existing name just as well.
int RenameNoReplace(const char* From, const char* To) {
  if (::renameat2(AT_FDCWD, From, AT_FDCWD, To, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(From, To) != 0) return -1;
  ::unlink(From);
  return 0;
}

}  // namespace

namespace {

// A lease break is announced by a signal, SIGIO unless F_SETSIG names another, and SIGIO would
// end the process. SIGURG is ignored by default, so the announcement is dropped: the content
// is released soon anyway, and the opener then goes on.
constexpr int LeaseBreakSignal = SIGURG;

// Maps the file under a read lease; nullptr where either cannot be had.
std::shared_ptr<const std::uint8_t> MapUnderLease(int Fd, std::size_t Size) {
  if (Size == 0) return nullptr;
  if (::fcntl(Fd, F_SETSIG, LeaseBreakSignal) != 0 || ::fcntl(Fd, F_SETLEASE, F_RDLCK) != 0)
    return nullptr;
  // Populated at once: one call instead of a page fault per page.
  void* Mapped = ::mmap(nullptr, Size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, Fd, 0);
  if (Mapped == MAP_FAILED) {
    ::fcntl(Fd, F_SETLEASE, F_UNLCK);
    return nullptr;
  }
  // The descriptor, and with it the lease, lives as long as the mapping.
  const int Kept = ::dup(Fd);
  if (Kept < 0) {
    ::munmap(Mapped, Size);
    ::fcntl(Fd, F_SETLEASE, F_UNLCK);
    return nullptr;
  }
  return std::shared_ptr<const std::uint8_t>(static_cast<const std::uint8_t*>(Mapped),
                                             [Size, Kept](const std::uint8_t* Bytes) {
                                               ::munmap(const_cast<std::uint8_t*>(Bytes), Size);
                                               ::close(Kept);
                                             });
}

}  // namespace

std::optional<TFileContent> ReadWholeFile(const std::filesystem::path& Path) {
  TDescriptor File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (File.Get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw EFOpenError(PosixErrorText("Cannot open file", Path, errno));
  }
  struct stat Info;
  if (::fstat(File.Get(), &Info) != 0)
    throw EOSError(PosixErrorText("Cannot read file", Path, errno));
  if (S_ISDIR(Info.st_mode)) throw EFOpenError(PosixErrorText("Cannot open file", Path, EISDIR));
  if (static_cast<std::uintmax_t>(Info.st_size) > std::numeric_limits<std::size_t>::max() / 2)
    throw EOSError(PosixErrorText("Cannot read file", Path, EFBIG));
  const std::size_t Size = static_cast<std::size_t>(Info.st_size);

  TFileContent Content;
  // Only a regular file can be leased; and only once leased is its size known to hold.
  if (S_ISREG(Info.st_mode)) Content.Data = MapUnderLease(File.Get(), Size);
  if (Content.Data) {
    if (::fstat(File.Get(), &Info) == 0 && static_cast<std::size_t>(Info.st_size) == Size) {
      Content.Size = Size;
      return Content;
    }
    Content.Data.reset();  // changed before the lease was granted: read it instead
  }

  std::unique_ptr<std::uint8_t[]> Buffer;
  try {
    Buffer.reset(new std::uint8_t[Size ? Size : 1]);
  } catch (const std::bad_alloc&) {
    throw EOSError(PosixErrorText("Cannot read file", Path, ENOMEM));
  }
  std::size_t Done = 0;
  if (::lseek(File.Get(), 0, SEEK_SET) < 0 && errno != ESPIPE)
    throw EOSError(PosixErrorText("Cannot read file", Path, errno));
  while (Done < Size) {
    const ssize_t Got = ::read(File.Get(), Buffer.get() + Done, Size - Done);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) throw EOSError(PosixErrorText("Cannot read file", Path, errno));
    if (Got == 0) break;  // shrunk meanwhile: what was there is the content
    Done += static_cast<std::size_t>(Got);
  }
  Content.Data = std::shared_ptr<const std::uint8_t>(
      Buffer.release(), [](const std::uint8_t* Bytes) { delete[] Bytes; });
  Content.Size = Done;
  return Content;
}

struct TFileReplacement::Impl {
  TDescriptor File;
};

TFileReplacement::TFileReplacement(const std::filesystem::path& Target)
    : target_(Target), impl_(std::make_unique<Impl>()) {
  RunReplaceFault(TReplaceStep::CreateTemporary, target_);
  // A replacement keeps the permission bits of the file it replaces.
  mode_t Mode = 0666;
  struct stat Info;
  const bool Replacing = ::stat(target_.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
  if (Replacing) Mode = Info.st_mode & 07777;
  for (;;) {
    temporary_ = TemporaryNameFor(target_);
    const int Fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (Fd >= 0) {
      impl_->File.Assign(Fd);
      break;
    }
    if (errno != EEXIST) RaiseCreate("Cannot create file", temporary_, errno);
  }
  // The umask may have narrowed the bits at creation.
  if (Replacing) ::fchmod(impl_->File.Get(), Mode);
}

TFileReplacement::~TFileReplacement() {
  if (committed_) return;
  impl_->File.Reset();
  ::unlink(temporary_.c_str());
}

void TFileReplacement::Write(const void* Data, std::size_t Size) {
  RunReplaceFault(TReplaceStep::Write, target_);
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t Put = ::write(impl_->File.Get(), Bytes, Size);
    if (Put < 0 && errno == EINTR) continue;
    if (Put < 0) RaiseCreate("Cannot write file", temporary_, errno);
    Bytes += Put;
    Size -= static_cast<std::size_t>(Put);
  }
}

void TFileReplacement::Commit(bool ReplaceExisting) {
  RunReplaceFault(TReplaceStep::Flush, target_);
  if (::fsync(impl_->File.Get()) != 0) RaiseCreate("Cannot flush file", temporary_, errno);
  if (impl_->File.Reset() != 0) RaiseCreate("Cannot write file", temporary_, errno);

  RunReplaceFault(TReplaceStep::Rename, target_);
  // rename() would replace a file without write permission (always so for root); such a file
  // is refused as Windows refuses to replace a read-only one.
  struct stat Info;
  if (ReplaceExisting && ::lstat(target_.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) &&
      !(Info.st_mode & S_IWUSR))
    RaiseCreate("Cannot create file", target_, EACCES);
  const int Renamed = ReplaceExisting ? ::rename(temporary_.c_str(), target_.c_str())
                                      : RenameNoReplace(temporary_.c_str(), target_.c_str());
  if (Renamed != 0) RaiseCreate("Cannot create file", target_, errno);
  committed_ = true;

  // The rename is durable only once the folder's entry is on disk.
  RunReplaceFault(TReplaceStep::FlushFolder, target_);
  std::filesystem::path Folder = target_.parent_path();
  if (Folder.empty()) Folder = ".";
  TDescriptor Directory(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Directory.Get() < 0 || ::fsync(Directory.Get()) != 0)
    RaiseCreate("Cannot flush folder", Folder, errno);
}
