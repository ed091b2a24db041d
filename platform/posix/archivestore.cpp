// The archive file opened for positioned reads and writes, with POSIX calls.

#include "platform/archivestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exceptions.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/oserror.h"
#include "platform/posix/syscalls.h"

namespace fp {

struct TArchiveFile::Impl {
  TDescriptor File;
  struct stat Info {};
};

TArchiveFile::TArchiveFile(std::filesystem::path Path, std::unique_ptr<Impl> Held)
    : path_(std::move(Path)), impl_(std::move(Held)) {}

TArchiveFile::~TArchiveFile() = default;

std::unique_ptr<TArchiveFile> TArchiveFile::Open(const std::filesystem::path& Path, bool Write) {
  auto Held = std::make_unique<Impl>();
  // Non-blocking, so that a FIFO in the archive's place cannot hang the open; never through a
  // link, which could lead to anybody's file.
  Held->File = Sys::Open(Path, (Write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (!Held->File.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    if (errno == ELOOP) Refuse<EFOpenError>("Cannot open file", Path, ArchiveLinkText);
    if (Write) PosixError<EFCreateError>("Cannot open file", Path, errno);
    PosixError<EFOpenError>("Cannot open file", Path, errno);
  }
  if (Sys::FileStat(Held->File, Held->Info) != 0)
    PosixError<EFOpenError>("Cannot open file", Path, errno);
  if (!S_ISREG(Held->Info.st_mode))
    Refuse<EFOpenError>("Cannot open file", Path, ArchiveNotRegularText);
  // Root may write a file without write permission; the archive is refused as Windows refuses
  // to write a read-only file.
  if (Write && !(Held->Info.st_mode & S_IWUSR))
    PosixError<EFCreateError>("Cannot open file", Path, EACCES);
  // What the program writes into never carries setuid or setgid, as a rewrite would not.
  if (Write && (Held->Info.st_mode & (S_ISUID | S_ISGID)) &&
      Sys::ChangeFileMode(Held->File, Held->Info.st_mode & 0777) != 0)
    PosixError<EFCreateError>("Cannot open file", Path, errno);
  return std::unique_ptr<TArchiveFile>(new TArchiveFile(Path, std::move(Held)));
}

std::uint64_t TArchiveFile::Size() const {
  struct stat Info;
  if (!impl_->File.Valid() || Sys::FileStat(impl_->File, Info) != 0)
    PosixError<EOSError>("Cannot read file", path_, impl_->File.Valid() ? errno : EBADF);
  return static_cast<std::uint64_t>(Info.st_size);
}

std::string TArchiveFile::Identity() const {
  struct stat Info = impl_->Info;
  // Closed, or not to be asked: what the open saw.
  if (impl_->File.Valid() && Sys::FileStat(impl_->File, Info) != 0) Info = impl_->Info;
  return std::to_string(static_cast<unsigned long long>(Info.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(Info.st_ino)) + ":" +
         std::to_string(static_cast<long long>(Info.st_mtim.tv_sec)) + "." +
         std::to_string(static_cast<long long>(Info.st_mtim.tv_nsec));
}

void TArchiveFile::ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) {
  auto* Bytes = static_cast<std::uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t Got = Sys::ReadAt(impl_->File, Bytes, Size, static_cast<off_t>(Offset));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) PosixError<EOSError>("Cannot read file", path_, errno);
    if (Got == 0) PosixError<EOSError>("Cannot read file", path_, EIO);  // cut short meanwhile
    Bytes += Got;
    Offset += static_cast<std::uint64_t>(Got);
    Size -= static_cast<std::size_t>(Got);
  }
}

void TArchiveFile::WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) {
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  while (Size > 0) {
    const ssize_t Put = Sys::WriteAt(impl_->File, Bytes, Size, static_cast<off_t>(Offset));
    if (Put < 0 && errno == EINTR) continue;
    if (Put < 0) PosixError<EFCreateError>("Cannot write file", path_, errno);
    Bytes += Put;
    Offset += static_cast<std::uint64_t>(Put);
    Size -= static_cast<std::size_t>(Put);
  }
}

void TArchiveFile::Cut(std::uint64_t Size) {
  if (Sys::Truncate(impl_->File, static_cast<off_t>(Size)) != 0)
    PosixError<EFCreateError>("Cannot write file", path_, errno);
}

void TArchiveFile::Flush() {
  // fdatasync: the data and the size, which is all a later read needs; not the times.
  if (Sys::FlushData(impl_->File) != 0)
    PosixError<EFCreateError>("Cannot flush file", path_, errno);
}

void TArchiveFile::Zero(std::uint64_t Offset, std::uint64_t Size) {
  if (Size == 0) return;
  // The blocks go back to the file system; partial blocks at either end are zeroed by the call.
  if (Sys::PunchHole(impl_->File, static_cast<off_t>(Offset), static_cast<off_t>(Size)) == 0)
    return;
  // No holes here (EOPNOTSUPP), or none to be had now (a full disk can refuse the split of an
  // extent): overwriting blocks the file already has always fits.
  TStoreFile::Zero(Offset, Size);
}

std::uint64_t TArchiveFile::Allocated() const {
  struct stat Info;
  if (!impl_->File.Valid() || Sys::FileStat(impl_->File, Info) != 0)
    PosixError<EOSError>("Cannot read file", path_, impl_->File.Valid() ? errno : EBADF);
  return static_cast<std::uint64_t>(Info.st_blocks) * 512;
}

void TArchiveFile::Close() {
  if (impl_->File.Reset() != 0) PosixError<EFCreateError>("Cannot write file", path_, errno);
}

}  // namespace fp
