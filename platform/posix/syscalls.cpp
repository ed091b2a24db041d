/*
 * Wraps the POSIX and Linux file calls so that a test seam can fail one before the kernel sees it.
 * A wrapper hands Injected the kind of call and the path; on a failure it returns the value the
 * call itself fails with (-1, nullptr, MAP_FAILED or an empty descriptor) with errno set, so
 * callers handle injected and real errors by the same code. No call is repeated after EINTR, and
 * short reads and writes are passed on as they come. The caller must therefore loop where it needs
 * the full size, and look at errno before another call changes it.
 */
#include "platform/posix/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/faults_internal.h"
#include "platform/posix/oserror.h"

namespace fp {

namespace {

// Passes the seam; true when the call is to fail, with errno set as the system would.
bool Injected(TSyscall Call, const std::filesystem::path& Path,
              const std::filesystem::path& Other = {}) {
  const auto Failure = InjectedFailure(Call, Path, Other);
  if (!Failure) return false;
  // The mapping goes back the same way: InUse becomes EAGAIN here, and ErrorKindOf(EAGAIN) gives
  // InUse again to whoever reports the error.
  errno = NativeError(*Failure);
  return true;
}

}  // namespace

namespace Sys {

TDescriptor Open(const std::filesystem::path& Path, int Flags, mode_t Mode) {
  // Path goes in twice, as the name the kernel resolves and as the label for the seam and the
  // descriptor. Leaving the seam to OpenAt has it passed once per open.
  return OpenAt(AT_FDCWD, Path.c_str(), Path, Flags, Mode);
}

// Name is what the kernel resolves, relative to Folder; Path only labels the file for the seam and
// the descriptor, so the two must mean the same entry. Mode counts only with O_CREAT or O_TMPFILE,
// and the umask narrows it.
TDescriptor OpenAt(int Folder, const char* Name, const std::filesystem::path& Path, int Flags,
                   mode_t Mode) {
  if (Injected(TSyscall::Open, Path)) return {};
  return TDescriptor(::openat(Folder, Name, Flags, Mode), Path);
}

TDescriptor DuplicateFolder(int Folder, const std::filesystem::path& Path) {
  if (Injected(TSyscall::List, Path)) return {};
  return TDescriptor(::fcntl(Folder, F_DUPFD_CLOEXEC, 0), Path);
}

ssize_t Read(const TDescriptor& File, void* Buffer, std::size_t Size) {
  if (Injected(TSyscall::Read, File.Path())) return -1;
  return ::read(File.Get(), Buffer, Size);
}

ssize_t ReadAt(const TDescriptor& File, void* Buffer, std::size_t Size, off_t Offset) {
  if (Injected(TSyscall::Read, File.Path())) return -1;
  return ::pread(File.Get(), Buffer, Size, Offset);
}

ssize_t Write(const TDescriptor& File, const void* Data, std::size_t Size) {
  if (Injected(TSyscall::Write, File.Path())) return -1;
  return ::write(File.Get(), Data, Size);
}

ssize_t WriteAt(const TDescriptor& File, const void* Data, std::size_t Size, off_t Offset) {
  if (Injected(TSyscall::Write, File.Path())) return -1;
  return ::pwrite(File.Get(), Data, Size, Offset);
}

int Truncate(const TDescriptor& File, off_t Size) {
  if (Injected(TSyscall::Write, File.Path())) return -1;
  return ::ftruncate(File.Get(), Size);
}

int PunchHole(const TDescriptor& File, off_t Offset, off_t Size) {
  if (Injected(TSyscall::Write, File.Path())) return -1;
  // Punching a hole requires KEEP_SIZE: the range reads as zeros afterwards and the file's length
  // stays, even where the range reaches the end.
  return ::fallocate(File.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, Offset, Size);
}

int FlushData(const TDescriptor& File) {
  if (Injected(TSyscall::Flush, File.Path())) return -1;
  // Unlike Flush, this leaves out metadata that reading the data back does not need, such as the
  // modification time; a changed size is still written.
  return ::fdatasync(File.Get());
}

int FileStat(const TDescriptor& File, struct stat& Info) {
  if (Injected(TSyscall::GetAttributes, File.Path())) return -1;
  return ::fstat(File.Get(), &Info);
}

int FileSystemStat(const TDescriptor& File, struct statfs& Info) {
  if (Injected(TSyscall::GetAttributes, File.Path())) return -1;
  return ::fstatfs(File.Get(), &Info);
}

int ChangeFileMode(const TDescriptor& File, mode_t Mode) {
  if (Injected(TSyscall::SetAttributes, File.Path())) return -1;
  // fchmod ignores the umask, so a file created 0600 can get exactly 0664 here even under umask
  // 077.
  return ::fchmod(File.Get(), Mode);
}

// The duplicate shares the open file description, to which a lease belongs, so the lease outlives
// File's own close and ends with the last duplicate. It passes the same seam as Map, so a mapping
// made this way can be failed at either step.
TDescriptor DuplicateForMap(const TDescriptor& File) {
  if (Injected(TSyscall::Map, File.Path())) return {};
  return TDescriptor(::fcntl(File.Get(), F_DUPFD_CLOEXEC, 0), File.Path());
}

void* Map(const TDescriptor& File, std::size_t Size) {
  if (Injected(TSyscall::Map, File.Path())) return MAP_FAILED;
  // Failure is MAP_FAILED, not nullptr, and a Size of 0 fails with EINVAL. MAP_POPULATE reads the
  // pages in now rather than at the first touch of each.
  return ::mmap(nullptr, Size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, File.Get(), 0);
}

int Flush(const TDescriptor& File) {
  if (Injected(TSyscall::Flush, File.Path())) return -1;
  return ::fsync(File.Get());
}

int FlushFileSystem(const TDescriptor& File, const std::filesystem::path& Folder) {
  if (Injected(TSyscall::Flush, Folder)) return -1;
  return ::syncfs(File.Get());
}

int FlushFolder(const std::filesystem::path& Folder) {
  if (Injected(TSyscall::FlushFolder, Folder)) return -1;
  // Opened directly rather than through Open, so that a folder flush meets the FlushFolder seam
  // alone.
  const TDescriptor Directory(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), Folder);
  return Directory.Valid() ? ::fsync(Directory.Get()) : -1;
}

int LinkDescriptor(const TDescriptor& File, const std::filesystem::path& To) {
  if (Injected(TSyscall::Rename, File.Path(), To)) return -1;
  const std::string Source = "/proc/self/fd/" + std::to_string(File.Get());
  // The /proc entry, "/proc/self/fd/7" for descriptor 7, is itself a symbolic link; without
  // AT_SYMLINK_FOLLOW the call would try to link that entry instead of the open file. An existing
  // To fails with EEXIST.
  return ::linkat(AT_FDCWD, Source.c_str(), AT_FDCWD, To.c_str(), AT_SYMLINK_FOLLOW);
}

int Rename(const std::filesystem::path& From, const std::filesystem::path& To, bool Replace) {
  return RenameAt(AT_FDCWD, From.c_str(), To.c_str(), From, To, Replace);
}

int RenameAt(int Folder, const char* From, const char* To, const std::filesystem::path& FromPath,
             const std::filesystem::path& ToPath, bool Replace) {
  if (Injected(TSyscall::Rename, FromPath, ToPath)) return -1;
  if (Replace) return ::renameat(Folder, From, Folder, To);
  // renameat2 where the file system has it, else a hard link, which fails on an existing name
  // just as well.
  if (::renameat2(Folder, From, Folder, To, RENAME_NOREPLACE) == 0) return 0;
  // Only these two mean that the flag or the call is not supported. Anything else, EEXIST for a
  // taken name above all, is the real answer and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // With flags 0 a symbolic link is linked itself, not its target. The file has both names until
  // the unlink below.
  if (::linkat(Folder, From, Folder, To, 0) != 0) return -1;
  ::unlinkat(Folder, From, 0);
  return 0;
}

int Delete(const std::filesystem::path& Path) { return DeleteAt(AT_FDCWD, Path.c_str(), Path); }

int DeleteAt(int Folder, const char* Name, const std::filesystem::path& Path) {
  if (Injected(TSyscall::Delete, Path)) return -1;
  // Without AT_REMOVEDIR a folder is refused, and a symbolic link is removed itself, not what it
  // points to.
  return ::unlinkat(Folder, Name, 0);
}

int Stat(const std::filesystem::path& Path, struct stat& Info) {
  if (Injected(TSyscall::GetAttributes, Path)) return -1;
  return ::stat(Path.c_str(), &Info);
}

int DiskSpace(const std::filesystem::path& Path, struct statvfs& Info) {
  if (Injected(TSyscall::GetAttributes, Path)) return -1;
  return ::statvfs(Path.c_str(), &Info);
}

int LinkStat(const std::filesystem::path& Path, struct stat& Info) {
  if (Injected(TSyscall::GetAttributes, Path)) return -1;
  return ::lstat(Path.c_str(), &Info);
}

int StatAt(int Folder, const char* Name, const std::filesystem::path& Path, struct stat& Info,
           int Flags) {
  if (Injected(TSyscall::GetAttributes, Path)) return -1;
  return ::fstatat(Folder, Name, &Info, Flags);
}

ssize_t GetAttribute(const std::filesystem::path& Path, const char* Name, void* Value,
                     std::size_t Size) {
  if (Injected(TSyscall::GetAttributes, Path)) return -1;
  // A Size of 0 asks only for the value's length; a buffer too small for the value fails with
  // ERANGE.
  return ::lgetxattr(Path.c_str(), Name, Value, Size);
}

int ChangeMode(const std::filesystem::path& Path, mode_t Mode) {
  if (Injected(TSyscall::SetAttributes, Path)) return -1;
  // Never through a link, even one swapped in since the caller looked.
  if (::fchmodat(AT_FDCWD, Path.c_str(), Mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  // EOPNOTSUPP can also mean that Path is a link, so the lstat below has to tell the two cases
  // apart.
  if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  struct stat Info;  // the C library could not do it without /proc: look, then change
  if (::lstat(Path.c_str(), &Info) != 0) return -1;
  if (S_ISLNK(Info.st_mode)) {
    // The lstat succeeded and set no error, so the refusal needs its own.
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::chmod(Path.c_str(), Mode);
}

int SetAttribute(const std::filesystem::path& Path, const char* Name, const void* Value,
                 std::size_t Size) {
  if (Injected(TSyscall::SetAttributes, Path)) return -1;
  return ::lsetxattr(Path.c_str(), Name, Value, Size, 0);
}

int RemoveAttribute(const std::filesystem::path& Path, const char* Name) {
  if (Injected(TSyscall::SetAttributes, Path)) return -1;
  return ::lremovexattr(Path.c_str(), Name);
}

int SetLease(const TDescriptor& File, int Type) {
  // Giving a lease up skips the seam, so an injected Lease failure can hit taking one but not the
  // cleanup after it.
  if (Type != F_UNLCK && Injected(TSyscall::Lease, File.Path())) return -1;
  return ::fcntl(File.Get(), F_SETLEASE, Type);
}

// Shares the Lease seam. The lock belongs to the open file description; with LOCK_NB a conflict
// fails with EWOULDBLOCK, which ErrorKindOf classes as InUse.
int LockFolder(const TDescriptor& Folder, int Operation) {
  if (Injected(TSyscall::Lease, Folder.Path())) return -1;
  return ::flock(Folder.Get(), Operation);
}

DIR* OpenFolder(const std::filesystem::path& Folder) {
  if (Injected(TSyscall::List, Folder)) return nullptr;
  return ::opendir(Folder.c_str());
}

dirent* ReadFolder(DIR* Listing, const std::filesystem::path& Folder) {
  if (Injected(TSyscall::List, Folder)) return nullptr;
  // readdir returns nullptr both at the end and on an error, and leaves errno alone at the end.
  // Cleared first, errno is 0 after the last entry and nonzero after a failure, an injected one
  // included.
  errno = 0;
  return ::readdir(Listing);
}

ssize_t ReadWatch(const TDescriptor& Watch, void* Buffer, std::size_t Size) {
  if (Injected(TSyscall::Watch, Watch.Path())) return -1;
  // On a watch from NewWatch, which is non-blocking, an empty queue answers -1 with EAGAIN instead
  // of waiting.
  return ::read(Watch.Get(), Buffer, Size);
}

TDescriptor NewWatch(const std::filesystem::path& Folder) {
  if (Injected(TSyscall::Watch, Folder)) return {};
  return TDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), Folder);
}

int AddWatch(const TDescriptor& Watch, const std::filesystem::path& Path, std::uint32_t Events) {
  if (Injected(TSyscall::Watch, Path)) return -1;
  // Adding a folder already watched, under any spelling, returns the same watch number, and Events
  // replaces the earlier mask unless it holds IN_MASK_ADD.
  return ::inotify_add_watch(Watch.Get(), Path.c_str(), Events);
}

int RemoveWatch(const TDescriptor& Watch, int Wd) {
  if (Injected(TSyscall::Watch, Watch.Path())) return -1;
  // The kernel then queues IN_IGNORED for Wd, so events already queued can still be read after
  // this returns.
  return ::inotify_rm_watch(Watch.Get(), Wd);
}

int AddWatchOn(const TDescriptor& Watch, const TDescriptor& File, std::uint32_t Events) {
  if (Injected(TSyscall::Watch, File.Path())) return -1;
  const std::string Self = "/proc/self/fd/" + std::to_string(File.Get());
  // Going through /proc reaches the open file itself, even if its name has since been moved or
  // given to another file. The seam sees File's path, not the watch's.
  return ::inotify_add_watch(Watch.Get(), Self.c_str(), Events);
}

}  // namespace Sys

}  // namespace fp
