#pragma once
// One program per folder: a lock on the watched folder that another instance can see. Main
// thread (start-up and shutdown).

#include <filesystem>
#include <memory>

namespace fp {

// Held while the object lives; it also ends with its process however the process ends, so a
// crash or a kill never leaves the folder locked. Nothing is created in the folder:
// - Linux: flock(LOCK_EX) on a descriptor of the folder itself. Locks of other machines on a
//   network file system may not be seen.
// - Windows: a named mutex in the session's own namespace, named from the folder's final path
//   (links resolved, upper-cased), so that two spellings of one folder meet. Programs of other
//   sessions are not seen.
// A second TryAcquire on the same folder fails, in this process as in another one.
class TFolderLock {
 public:
  // Answers the lock, or nullptr when another holder has it. Raises EOSError when the folder
  // cannot be locked for another reason (it cannot be opened, the file system keeps no locks).
  static std::unique_ptr<TFolderLock> TryAcquire(const std::filesystem::path& Folder);
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

 private:
  struct Impl;
  explicit TFolderLock(std::unique_ptr<Impl> Held);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fp
