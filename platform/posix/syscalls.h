#pragma once
// Every system call the backend makes on files, listings and the folder watch, in one place:
// each passes the fault seam (faults.h) first, and an injected failure answers as the call
// itself fails, with errno set to the mapped error. Any thread.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/posix/descriptor.h"

namespace fp {

namespace Sys {

// open(2); an invalid descriptor on failure.
TDescriptor Open(const std::filesystem::path& Path, int Flags, mode_t Mode = 0);
// The calls on Name in the open folder Folder (openat, renameat2, unlinkat; StatAt below): the
// folder's own path is walked no more, and a folder renamed meanwhile is still the one meant.
// The paths name the same entries, for the seam and the descriptor. AT_FDCWD with whole paths
// as names is the call by path.
TDescriptor OpenAt(int Folder, const char* Name, const std::filesystem::path& Path, int Flags,
                   mode_t Mode = 0);
int RenameAt(int Folder, const char* From, const char* To, const std::filesystem::path& FromPath,
             const std::filesystem::path& ToPath, bool Replace);
int DeleteAt(int Folder, const char* Name, const std::filesystem::path& Path);
// A second descriptor of the open folder Folder (F_DUPFD_CLOEXEC), for calls relative to it
// once its listing is closed; it passes the seam as a call of the listing.
TDescriptor DuplicateFolder(int Folder, const std::filesystem::path& Path);
ssize_t Read(const TDescriptor& File, void* Buffer, std::size_t Size);
ssize_t ReadAt(const TDescriptor& File, void* Buffer, std::size_t Size, off_t Offset);
ssize_t Write(const TDescriptor& File, const void* Data, std::size_t Size);
// pwrite(2), ftruncate(2) and fdatasync(2): the archive's writes in place (Write and Flush).
ssize_t WriteAt(const TDescriptor& File, const void* Data, std::size_t Size, off_t Offset);
int Truncate(const TDescriptor& File, off_t Size);
int FlushData(const TDescriptor& File);
// fallocate(2) with FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE: Size bytes at Offset read as
// zeros and their blocks are freed. Passes the seam as a write.
int PunchHole(const TDescriptor& File, off_t Offset, off_t Size);
// A private read-only mapping of the first Size bytes, populated at once; MAP_FAILED on failure.
void* Map(const TDescriptor& File, std::size_t Size);
// A second descriptor of File (dup(2)) that a mapping keeps, with the lease that guards it; it
// passes the seam as a call of the mapping.
TDescriptor DuplicateForMap(const TDescriptor& File);
int Flush(const TDescriptor& File);
// syncfs(2) of the file system that holds the open File; the seam sees Folder, its folder, so
// that a test can tell it from a flush of the file itself.
int FlushFileSystem(const TDescriptor& File, const std::filesystem::path& Folder);
// Opens Folder and fsyncs it, so that a rename in it is on disk.
int FlushFolder(const std::filesystem::path& Folder);
// linkat(2) of an open file, one without a name included, to the name To, through
// /proc/self/fd (the seam's Rename, as every link).
int LinkDescriptor(const TDescriptor& File, const std::filesystem::path& To);
// rename(2); without Replace an existing To is kept and EEXIST answered.
int Rename(const std::filesystem::path& From, const std::filesystem::path& To, bool Replace);
int Delete(const std::filesystem::path& Path);

int Stat(const std::filesystem::path& Path, struct stat& Info);
// statvfs(3) of the file system that holds Path.
int DiskSpace(const std::filesystem::path& Path, struct statvfs& Info);
int LinkStat(const std::filesystem::path& Path, struct stat& Info);
// fstat(2) (GetAttributes) and fchmod(2) (SetAttributes) of an open file.
int FileStat(const TDescriptor& File, struct stat& Info);
int ChangeFileMode(const TDescriptor& File, mode_t Mode);
// fstatfs(2) of the file system that holds the open file (GetAttributes).
int FileSystemStat(const TDescriptor& File, struct statfs& Info);
// fstatat(2) of Name in the open folder Folder; Path names the same entry for the seam.
int StatAt(int Folder, const char* Name, const std::filesystem::path& Path, struct stat& Info,
           int Flags);
ssize_t GetAttribute(const std::filesystem::path& Path, const char* Name, void* Value,
                     std::size_t Size);
int ChangeMode(const std::filesystem::path& Path, mode_t Mode);
int SetAttribute(const std::filesystem::path& Path, const char* Name, const void* Value,
                 std::size_t Size);
int RemoveAttribute(const std::filesystem::path& Path, const char* Name);

// fcntl(F_SETLEASE); see lease.h for the whole of taking one.
int SetLease(const TDescriptor& File, int Type);
// flock(2) of the open folder Folder, the instance lock; it passes the seam as a hold (Lease).
int LockFolder(const TDescriptor& Folder, int Operation);

DIR* OpenFolder(const std::filesystem::path& Folder);
// readdir(3): nullptr with errno 0 at the end, with errno set on failure.
dirent* ReadFolder(DIR* Listing, const std::filesystem::path& Folder);

ssize_t ReadWatch(const TDescriptor& Watch, void* Buffer, std::size_t Size);
// A non-blocking inotify descriptor with no watch yet, named Folder for the seam's filter.
TDescriptor NewWatch(const std::filesystem::path& Folder);
// inotify_add_watch(2) on Watch: the watch descriptor, or -1 with errno set.
int AddWatch(const TDescriptor& Watch, const std::filesystem::path& Path, std::uint32_t Events);
int RemoveWatch(const TDescriptor& Watch, int Wd);
// inotify_add_watch(2) on the file open as File, through its descriptor, so that no rename can
// swap it; the seam sees File's path.
int AddWatchOn(const TDescriptor& Watch, const TDescriptor& File, std::uint32_t Events);

}  // namespace Sys

}  // namespace fp
