#pragma once
// Fault injection for tests: every system call the backends make on files, listings and the
// folder watch passes this seam (through */syscalls.cpp), so a test can make any of them fail
// as the operating system would, and count how often each was tried. Tests only; any thread.
// With no fault set a call costs one relaxed atomic increment.
//
// Left outside, each for its reason:
// - The calls that give a descriptor, listing or mapping back (close, closedir, munmap;
//   CloseHandle, FindClose, FindCloseChangeNotification, UnmapViewOfFile): they fail on no
//   valid one, and nothing could be done about a failure.
// - The calls on an open descriptor's own flags (fcntl F_GETFL, F_SETFL, F_SETSIG,
//   F_GETLEASE), which fail on no valid descriptor, and the fdopendir of a folder just opened,
//   whose reads pass the seam.
// - The process's own settings, whose failure costs speed and never a file: the descriptor
//   limit (getrlimit, setrlimit), the one growth of the descriptor table at start (an O_PATH
//   open of "/" and its F_DUPFD_CLOEXEC, posix/descriptors.cpp), the lease break's signal
//   (sigaction).
// - What is no call on a file: events and waits (eventfd, poll; the wait functions), the
//   window and the console, the process's identity (getpid, geteuid), and the Windows instance
//   lock's named mutex (CreateMutexW; its folder's path is looked up through the seam).
// - holdtext's checks of its own output (std::filesystem: what stands at a name, whether two
//   paths are one file, the folders it makes): a reader that never writes the archive, whose
//   failures end in its own message and exit status, met in its tests by real links and
//   folders.
#include <filesystem>
#include <functional>

#include "platform/exceptions.h"

namespace fp {

// The kinds of call. Where one platform has no call of a kind (Windows writes the rename
// through, so FlushFolder; its exclusive open is the lease, so Lease), the backend still passes
// the seam at that point, and an injected failure acts as the mapped error would.
enum class TSyscall {
  Open,           // open, CreateFileW
  Read,           // read, pread, ReadFile
  Map,            // mmap and the dup that keeps its lease; CreateFileMappingW, MapViewOfFile
  Write,          // write, WriteFile
  Flush,          // fsync, FlushFileBuffers
  Rename,         // rename, renameat2, link; MoveFileExW
  FlushFolder,    // the folder's open and fsync after a rename
  Delete,         // unlink; DeleteFileW, delete on close
  GetAttributes,  // stat, lstat, getxattr by path; GetFileAttributesW, GetFinalPathNameByHandleW
  SetAttributes,  // chmod, fchmod, setxattr, removexattr; SetFileAttributesW
  Lease,          // fcntl F_SETLEASE, the folder's flock; the hold on an exclusively opened file
  List,           // opendir, readdir; FindFirstFileW, FindNextFileW
  Watch,          // inotify set-up and its read on re-arm; the change notification calls
};
constexpr int SyscallKinds = static_cast<int>(TSyscall::Watch) + 1;

struct TFault {
  TSyscall Call = TSyscall::Open;
  // Which matching call fails, counted from when the fault is injected; 1 is the next one.
  int Nth = 1;
  // The cause the call fails with: the backend answers the native error that its own mapper
  // classifies as this kind, so the real error path runs.
  TErrorKind Error = TErrorKind::IoError;
  // Once: only the Nth call fails. Lasting: the Nth and every later matching call fail.
  bool Lasting = false;
  // Empty: any call of the kind; else only calls on a path whose file name contains this text
  // (for a rename, either name).
  std::filesystem::path PathFilter;
  // Runs when the fault strikes, just before the call, outside any lock; with Fails false the
  // call then goes on normally. Lets a test act at an exact moment of an operation.
  std::function<void()> Before;
  // Runs first, with the call's path (and a rename's other name): lets a test record what a
  // run of calls did to the folder.
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> Saw;
  bool Fails = true;
};

void InjectFault(const TFault& Fault);
// Removes every fault and sets every counter back to zero.
void ClearFaults();
// The calls of this kind the backends made since the last ClearFaults, failed ones included.
int CallCount(TSyscall Call);

}  // namespace fp
