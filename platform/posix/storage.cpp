// Whole-file reads and atomic replacement with POSIX calls.
//
// The archive is only ever a regular file of its folder: a symbolic link in its place is
// neither followed when reading nor replaced when writing, so that nobody can lead the program
// to read or overwrite another file, and a pipe in its place cannot make the open wait. What it
// writes is private: a new file is the owner's alone (0600), and a rewrite keeps the permission
// bits the owner gave the old one, without setuid, setgid or sticky.

#include "platform/storage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <new>
#include <set>
#include <string>

#include "platform/exceptions.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/lease.h"
#include "platform/posix/oserror.h"
#include "platform/posix/syscalls.h"
#include "platform/storage_backend.h"

namespace fp {

namespace {

constexpr const char* LinkText = ArchiveLinkText;
constexpr const char* NotRegularText = ArchiveNotRegularText;

// A mapping, and the descriptor whose lease keeps it from being cut short, released together.
struct TLeasedMapping {
  TLeasedMapping(void* Mapped, std::size_t Length, TDescriptor Descriptor)
      : Address(Mapped), Size(Length), Kept(std::move(Descriptor)) {}
  ~TLeasedMapping() { ::munmap(Address, Size); }
  TLeasedMapping(const TLeasedMapping&) = delete;
  TLeasedMapping& operator=(const TLeasedMapping&) = delete;
  void* Address;
  std::size_t Size;
  TDescriptor Kept;
};

// Maps the file under a read lease; nullptr where either cannot be had.
std::shared_ptr<const std::uint8_t> MapUnderLease(const TDescriptor& File, std::size_t Size) {
  if (Size == 0 || !TakeLease(File, F_RDLCK)) return nullptr;
  void* Mapped = Sys::Map(File, Size);
  if (Mapped == MAP_FAILED) {
    DropLease(File);
    return nullptr;
  }
  // The descriptor, and with it the lease, lives as long as the mapping.
  TDescriptor Kept = Sys::DuplicateForMap(File);
  if (!Kept.Valid()) {
    ::munmap(Mapped, Size);
    DropLease(File);
    return nullptr;
  }
  auto Holder = std::make_shared<TLeasedMapping>(Mapped, Size, std::move(Kept));
  return std::shared_ptr<const std::uint8_t>(Holder, static_cast<const std::uint8_t*>(Mapped));
}

}  // namespace

std::optional<TFileContent> ReadWholeFile(const std::filesystem::path& Path) {
  // O_NONBLOCK: a pipe in the file's place does not wait for a writer (nor a lease holder).
  const TDescriptor File =
      Sys::Open(Path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (!File.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP) Refuse<EFOpenError>("Cannot open file", Path, LinkText);
    PosixError<EFOpenError>("Cannot open file", Path, errno);
  }
  struct stat Info;
  if (Sys::FileStat(File, Info) != 0) PosixError<EOSError>("Cannot read file", Path, errno);
  if (S_ISDIR(Info.st_mode)) PosixError<EFOpenError>("Cannot open file", Path, EISDIR);
  if (!S_ISREG(Info.st_mode)) Refuse<EFOpenError>("Cannot open file", Path, NotRegularText);
  const int Flags = ::fcntl(File.Get(), F_GETFL);
  if (Flags < 0 || ::fcntl(File.Get(), F_SETFL, Flags & ~O_NONBLOCK) != 0)
    PosixError<EOSError>("Cannot read file", Path, errno);
  if (static_cast<std::uintmax_t>(Info.st_size) > std::numeric_limits<std::size_t>::max() / 2)
    PosixError<EOSError>("Cannot read file", Path, EFBIG);
  const std::size_t Size = static_cast<std::size_t>(Info.st_size);

  TFileContent Content;
  // Only once leased is its size known to hold.
  Content.Data = MapUnderLease(File, Size);
  if (Content.Data) {
    if (Sys::FileStat(File, Info) == 0 && static_cast<std::size_t>(Info.st_size) == Size) {
      Content.Size = Size;
      return Content;
    }
    Content.Data.reset();  // changed before the lease was granted: read it instead
  }

  std::unique_ptr<std::uint8_t[]> Buffer;
  try {
    Buffer.reset(new std::uint8_t[Size ? Size : 1]);
  } catch (const std::bad_alloc&) {
    PosixError<EOSError>("Cannot read file", Path, ENOMEM);
  }
  std::size_t Done = 0;
  while (Done < Size) {  // positioned reads: nothing depends on where the descriptor's offset is
    const ssize_t Got =
        Sys::ReadAt(File, Buffer.get() + Done, Size - Done, static_cast<off_t>(Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) PosixError<EOSError>("Cannot read file", Path, errno);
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
  bool ArchiveRules = true;
  bool FlushLater = false;
  // The bytes are in a file without a name, which Commit links under the target's name.
  bool Unnamed = false;
  std::string ShortPrefix;
};

namespace {

// Whether a file without a name can be given one through /proc/self/fd: linkat with
// AT_EMPTY_PATH needs a privilege, the link through /proc only the folder's permissions.
bool CanNameUnnamed() {
  static const bool Can = [] {
    struct stat Info;
    return ::stat("/proc/self/fd", &Info) == 0;
  }();
  return Can;
}

}  // namespace

TFileReplacement::TFileReplacement(const std::filesystem::path& Target,
                                   const TReplacementOptions& Options)
    : target_(Target), impl_(std::make_unique<Impl>()) {
  impl_->ArchiveRules = Options.ArchiveRules;
  impl_->FlushLater = Options.FlushLater;
  impl_->ShortPrefix = Options.ShortPrefix;
  if (Options.FlushLater && !Options.ArchiveRules && CanNameUnnamed()) {
    std::filesystem::path Folder = target_.parent_path();
    if (Folder.empty()) Folder = ".";
    // Where the file system has no unnamed files (or refuses one for any reason), a named
    // temporary file is made as always, and its own error, if any, is the one reported.
    impl_->File = Sys::Open(Folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (impl_->File.Valid()) {
      impl_->Unnamed = true;
      return;
    }
  }
  // Looked at without following a link; where it cannot be looked at, it is taken as new, which
  // errs on the private side.
  mode_t Mode = 0600;
  struct stat Info;
  if (Options.ArchiveRules && Sys::LinkStat(target_, Info) == 0) {
    if (S_ISLNK(Info.st_mode)) Refuse<EFCreateError>("Cannot create file", target_, LinkText);
    if (!S_ISREG(Info.st_mode))
      Refuse<EFCreateError>("Cannot create file", target_, NotRegularText);
    Mode = Info.st_mode & 0777;
  }
  for (;;) {
    temporary_ = TemporaryNameFor(target_, Options.ShortPrefix);
    // A user's file gets 0666 less the umask from the creation itself.
    impl_->File = Sys::Open(temporary_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            Options.ArchiveRules ? 0600 : 0666);
    if (impl_->File.Valid()) break;
    if (errno != EEXIST) PosixError<EFCreateError>("Cannot create file", temporary_, errno);
  }
  // Created owner-only whatever the umask; then given the kept bits, which the umask would have
  // narrowed.
  if (Options.ArchiveRules && Mode != 0600 && Sys::ChangeFileMode(impl_->File, Mode) != 0) {
    const int Error = errno;
    impl_->File.Reset();
    Sys::Delete(temporary_);
    PosixError<EFCreateError>("Cannot create file", temporary_, Error);
  }
}

TFileReplacement::~TFileReplacement() {
  if (committed_) return;
  impl_->File.Reset();
  if (!impl_->Unnamed) Sys::Delete(temporary_);
}

void TFileReplacement::Write(const void* Data, std::size_t Size) {
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t Put = Sys::Write(impl_->File, Bytes, Size);
    if (Put < 0 && errno == EINTR) continue;
    if (Put < 0) PosixError<EFCreateError>("Cannot write file", temporary_, errno);
    Bytes += Put;
    Size -= static_cast<std::size_t>(Put);
  }
}

void TFileReplacement::Flush() {
  if (Sys::Flush(impl_->File) != 0)
    PosixError<EFCreateError>("Cannot flush file", temporary_, errno);
}

void TFileReplacement::Commit(bool ReplaceExisting) {
  if (impl_->Unnamed) {
    CommitUnnamed(ReplaceExisting);
    return;
  }
  if (!impl_->FlushLater && Sys::Flush(impl_->File) != 0)
    PosixError<EFCreateError>("Cannot flush file", temporary_, errno);
  if (impl_->File.Reset() != 0) PosixError<EFCreateError>("Cannot write file", temporary_, errno);

  // rename() would replace a file without write permission (always so for root); such a file
  // is refused as Windows refuses to replace a read-only one.
  // A link or other entry put in the target's place meanwhile is refused as at the start.
  struct stat Info;
  if (ReplaceExisting && impl_->ArchiveRules && Sys::LinkStat(target_, Info) == 0) {
    if (S_ISLNK(Info.st_mode)) Refuse<EFCreateError>("Cannot create file", target_, LinkText);
    if (!S_ISREG(Info.st_mode))
      Refuse<EFCreateError>("Cannot create file", target_, NotRegularText);
    if (!(Info.st_mode & S_IWUSR)) PosixError<EFCreateError>("Cannot create file", target_, EACCES);
  }
  if (Sys::Rename(temporary_, target_, ReplaceExisting) != 0)
    PosixError<EFCreateError>("Cannot create file", target_, errno);
  committed_ = true;
  if (impl_->FlushLater) return;

  // The rename is durable only once the folder's entry is on disk.
  std::filesystem::path Folder = target_.parent_path();
  if (Folder.empty()) Folder = ".";
  if (Sys::FlushFolder(Folder) != 0)
    PosixError<EFCreateError>("Cannot flush folder", Folder, errno);
}

// The unnamed file takes Target's name in one step: a link where nothing may be replaced,
// which fails on an existing name; else a link under a temporary name renamed over Target,
// so that Target holds the old file or the new one at every moment.
void TFileReplacement::CommitUnnamed(bool ReplaceExisting) {
  if (!ReplaceExisting) {
    if (Sys::LinkDescriptor(impl_->File, target_) != 0)
      PosixError<EFCreateError>("Cannot create file", target_, errno);
  } else {
    for (;;) {
      temporary_ = TemporaryNameFor(target_, impl_->ShortPrefix);
      if (Sys::LinkDescriptor(impl_->File, temporary_) == 0) break;
      if (errno != EEXIST) PosixError<EFCreateError>("Cannot create file", temporary_, errno);
    }
    if (Sys::Rename(temporary_, target_, true) != 0) {
      const int Error = errno;
      Sys::Delete(temporary_);
      PosixError<EFCreateError>("Cannot create file", target_, Error);
    }
  }
  committed_ = true;
  if (impl_->File.Reset() != 0) PosixError<EFCreateError>("Cannot write file", target_, errno);
}

namespace {

// One syncfs for each file system that one of Folders lies on. A folder is opened before its
// file system's flush, and syncfs reports every write-back error of that file system that no
// one has seen yet, those of writes made before the open included.
void FlushFileSystemsOf(const std::vector<std::filesystem::path>& Folders) {
  const char* const What = "Cannot flush file";
  std::set<std::filesystem::path> Seen;
  std::set<dev_t> Flushed;
  for (std::filesystem::path Folder : Folders) {
    if (Folder.empty()) Folder = ".";
    if (!Seen.insert(Folder).second) continue;
    const TDescriptor Directory =
        Sys::Open(Folder, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    struct stat Info;
    if (!Directory.Valid() || Sys::FileStat(Directory, Info) != 0)
      PosixError<EFCreateError>(What, Folder, errno);
    if (!Flushed.insert(Info.st_dev).second) continue;
    if (Sys::FlushFileSystem(Directory, Folder) != 0)
      PosixError<EFCreateError>(What, Folder, errno);
  }
}

}  // namespace

void FlushWritten(const std::vector<std::filesystem::path>& Files) {
  std::vector<std::filesystem::path> Folders;
  Folders.reserve(Files.size());
  for (const auto& File : Files) Folders.push_back(File.parent_path());
  FlushFileSystemsOf(Folders);
}

}  // namespace fp
