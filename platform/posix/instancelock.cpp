#include "platform/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/posix/descriptor.h"
#include "platform/posix/oserror.h"
#include "platform/posix/syscalls.h"

namespace fp {

struct TFolderLock::Impl {
  // The lock belongs to this open file description and goes with its last descriptor; close on
  // exec keeps a started program from holding it after this one has ended.
  TDescriptor Folder;
};

TFolderLock::TFolderLock(std::unique_ptr<Impl> Held) : impl_(std::move(Held)) {}

TFolderLock::~TFolderLock() = default;

std::unique_ptr<TFolderLock> TFolderLock::TryAcquire(const std::filesystem::path& Folder) {
  // The folder itself rather than a lock file: nothing to create, nothing left behind, and no
  // name that could change under the lock.
  TDescriptor Descriptor = Sys::Open(Folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!Descriptor.Valid()) PosixError<EOSError>("Cannot open folder", Folder, errno);
  int Result;
  while ((Result = Sys::LockFolder(Descriptor, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (Result != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    PosixError<EOSError>("Cannot lock folder", Folder, errno);
  }
  return std::unique_ptr<TFolderLock>(
      new TFolderLock(std::unique_ptr<Impl>(new Impl{std::move(Descriptor)})));
}

}  // namespace fp
