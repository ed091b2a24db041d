/*
 * Puts a thin wrapper round each Win32 call on files, mappings, listings and folder watches. A
 * wrapper first asks Injected, which either lets the call through or sets the thread's last error,
 * and the wrapper then returns its own failure value. Handles carry the path they were opened
 * with, so calls that take only a handle can still name their file to the seam. Callers read
 * GetLastError() straight after a failure, so a wrapper must do nothing after the failing call
 * that could overwrite it.
 */
#include "platform/win32/syscalls.h"

#include "platform/faults_internal.h"
#include "platform/win32/oserror.h"

namespace fp {

namespace {

// Passes the seam; true when the call is to fail, with the error left as the system would.
bool Injected(TSyscall Call, const std::filesystem::path& Path,
              const std::filesystem::path& Other = {}) {
  // One seam query stands for one wrapper call, even where the wrapper makes two system calls, as
  // Map and SetEnd do. Other is filled only by Rename, which has two paths.
  const auto Failure = InjectedFailure(Call, Path, Other);
  if (!Failure) return false;
  // ErrorKindOf turns this code back into the injected kind, so an error raised from it is
  // classified like a real one.
  SetLastError(NativeError(*Failure));
  return true;
}

}  // namespace

namespace Sys {

THandle Open(const std::filesystem::path& Path, DWORD Access, DWORD Share, DWORD Disposition,
             DWORD Flags) {
  // The empty handle fails Valid(), which is what callers test before they read the error.
  if (Injected(TSyscall::Open, Path)) return {};
  return THandle(CreateFileW(Path.c_str(), Access, Share, nullptr, Disposition, Flags, nullptr),
                 Path);
}

BOOL Read(const THandle& File, void* Buffer, DWORD Size, DWORD& Got) {
  // Cleared before the seam, so an injected failure also reports no bytes. On a disk file, TRUE
  // with Got at 0 means the end was reached.
  Got = 0;
  if (Injected(TSyscall::Read, File.Path())) return FALSE;
  return ReadFile(File.Get(), Buffer, Size, &Got, nullptr);
}

// Reading at the end counts as success here: the caller gets TRUE with Got at 0, as from Read. The
// overload with Offset last returns FALSE there and leaves ERROR_HANDLE_EOF.
BOOL ReadAt(const THandle& File, void* Buffer, DWORD Size, std::uint64_t Offset, DWORD& Got) {
  Got = 0;
  if (Injected(TSyscall::Read, File.Path())) return FALSE;
  // On a handle opened without FILE_FLAG_OVERLAPPED the offset is taken and the call still
  // waits for the read, so no seek is needed first.
  OVERLAPPED At{};
  // OVERLAPPED takes the offset in two halves: 5 GiB, 0x140000000, becomes Offset 0x40000000 and
  // OffsetHigh 1.
  At.Offset = static_cast<DWORD>(Offset);
  At.OffsetHigh = static_cast<DWORD>(Offset >> 32);
  if (ReadFile(File.Get(), Buffer, Size, &Got, &At)) return TRUE;
  // Windows answers a read at or past the end of a synchronous file with ERROR_HANDLE_EOF.
  return GetLastError() == ERROR_HANDLE_EOF ? TRUE : FALSE;
}

BOOL Write(const THandle& File, const void* Data, DWORD Size, DWORD& Put) {
  // Put may come back smaller than Size, so callers advance by Put, as TFileReplacement::Write
  // does.
  Put = 0;
  if (Injected(TSyscall::Write, File.Path())) return FALSE;
  return WriteFile(File.Get(), Data, Size, &Put, nullptr);
}

namespace {

// Value-initialised, so the event handle is null and the call itself waits on a synchronous
// handle.
OVERLAPPED At(std::uint64_t Offset) {
  OVERLAPPED Position{};
  Position.Offset = static_cast<DWORD>(Offset);
  Position.OffsetHigh = static_cast<DWORD>(Offset >> 32);
  return Position;
}

}  // namespace

BOOL ReadAt(const THandle& File, void* Buffer, DWORD Size, DWORD& Got, std::uint64_t Offset) {
  Got = 0;
  if (Injected(TSyscall::Read, File.Path())) return FALSE;
  OVERLAPPED Position = At(Offset);
  return ReadFile(File.Get(), Buffer, Size, &Got, &Position);
}

BOOL WriteAt(const THandle& File, const void* Data, DWORD Size, DWORD& Put, std::uint64_t Offset) {
  Put = 0;
  if (Injected(TSyscall::Write, File.Path())) return FALSE;
  OVERLAPPED Position = At(Offset);
  return WriteFile(File.Get(), Data, Size, &Put, &Position);
}

BOOL SetEnd(const THandle& File, std::uint64_t Size) {
  if (Injected(TSyscall::Write, File.Path())) return FALSE;
  LARGE_INTEGER To;
  To.QuadPart = static_cast<LONGLONG>(Size);
  // The file pointer is left at Size, so a plain Read or Write afterwards starts there. If the
  // move fails, the end is not touched and the move's error stays.
  return SetFilePointerEx(File.Get(), To, nullptr, FILE_BEGIN) && SetEndOfFile(File.Get());
}

BOOL FileInformation(const THandle& File, BY_HANDLE_FILE_INFORMATION& Info) {
  if (Injected(TSyscall::GetAttributes, File.Path())) return FALSE;
  return GetFileInformationByHandle(File.Get(), &Info);
}

BOOL FileSize(const THandle& File, std::uint64_t& Size) {
  if (Injected(TSyscall::GetAttributes, File.Path())) return FALSE;
  LARGE_INTEGER Found;
  // Size is written only on success; on failure the caller's value stays as it was.
  if (!GetFileSizeEx(File.Get(), &Found)) return FALSE;
  Size = static_cast<std::uint64_t>(Found.QuadPart);
  return TRUE;
}

BOOL FileInformationOf(const THandle& File, FILE_INFO_BY_HANDLE_CLASS Class, void* Info,
                       DWORD Size) {
  if (Injected(TSyscall::GetAttributes, File.Path())) return FALSE;
  return GetFileInformationByHandleEx(File.Get(), Class, Info, Size);
}

DWORD FileType(const THandle& File) {
  // No separate failure value exists: ReadWholeFile accepts only FILE_TYPE_DISK, so an injected
  // failure is refused there as not a regular file.
  if (Injected(TSyscall::GetAttributes, File.Path())) return FILE_TYPE_UNKNOWN;
  return GetFileType(File.Get());
}

// An empty file cannot be mapped, so ReadWholeFile handles length 0 before it calls this.
TMappedView Map(const THandle& File, std::size_t Size) {
  if (Injected(TSyscall::Map, File.Path())) return {};
  // CreateFileMappingW answers NULL on failure, not INVALID_HANDLE_VALUE.
  TObjectHandle Section(CreateFileMappingW(File.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr),
                        File.Path());
  if (!Section.Valid()) return {};
  const void* View = MapViewOfFile(Section.Get(), FILE_MAP_READ, 0, 0, Size);
  if (!View) {
    // Closing the section may change the last error, so the view's error is saved, the section
    // closed by hand, and the error put back. Left to the destructor, the close would come after
    // SetLastError.
    const DWORD Error = GetLastError();
    Section.Reset();
    SetLastError(Error);
    return {};
  }
  return TMappedView(std::move(Section), View);
}

BOOL Flush(const THandle& File) {
  if (Injected(TSyscall::Flush, File.Path())) return FALSE;
  // FlushFileBuffers needs a handle with write access, which is why FlushWritten opens with
  // GENERIC_WRITE.
  return FlushFileBuffers(File.Get());
}

BOOL FlushFolder(const std::filesystem::path& Folder) {
  return Injected(TSyscall::FlushFolder, Folder) ? FALSE : TRUE;
}

BOOL Rename(const std::filesystem::path& From, const std::filesystem::path& To, DWORD Flags) {
  if (Injected(TSyscall::Rename, From, To)) return FALSE;
  // Without MOVEFILE_REPLACE_EXISTING in Flags an existing To makes the move fail, which is how
  // Commit(false) avoids overwriting.
  return MoveFileExW(From.c_str(), To.c_str(), Flags);
}

BOOL Delete(const std::filesystem::path& Path) {
  if (Injected(TSyscall::Delete, Path)) return FALSE;
  // A file held open without delete sharing cannot be deleted, so TFileReplacement's destructor
  // closes its handle first.
  return DeleteFileW(Path.c_str());
}

BOOL DeleteOnClose(const THandle& File) {
  if (Injected(TSyscall::Delete, File.Path())) return FALSE;
  FILE_DISPOSITION_INFO Disposition{};
  Disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(File.Get(), FileDispositionInfo, &Disposition,
                                    sizeof Disposition);
}

BOOL DiskSpace(const std::filesystem::path& Path, ULARGE_INTEGER& Free, ULARGE_INTEGER& Total) {
  if (Injected(TSyscall::GetAttributes, Path)) return FALSE;
  return GetDiskFreeSpaceExW(Path.c_str(), &Free, &Total, nullptr);
}

DWORD FinalPath(const THandle& File, wchar_t* Buffer, DWORD Size, DWORD Flags) {
  if (Injected(TSyscall::GetAttributes, File.Path())) return 0;
  // A result larger than Size is the length needed, not a path, so callers must check for it as
  // well as for 0.
  return GetFinalPathNameByHandleW(File.Get(), Buffer, Size, Flags);
}

DWORD GetAttributes(const std::filesystem::path& Path) {
  if (Injected(TSyscall::GetAttributes, Path)) return INVALID_FILE_ATTRIBUTES;
  // Describes a link itself, not what it points to, which lets RefuseOddTarget see a reparse
  // point.
  return GetFileAttributesW(Path.c_str());
}

BOOL SetAttributes(const std::filesystem::path& Path, DWORD Attributes) {
  if (Injected(TSyscall::SetAttributes, Path)) return FALSE;
  return SetFileAttributesW(Path.c_str(), Attributes);
}

BOOL Lease(const THandle& File) { return Injected(TSyscall::Lease, File.Path()) ? FALSE : TRUE; }

TFindHandle FindFirst(const std::filesystem::path& Pattern, WIN32_FIND_DATAW& Data) {
  // The seam is given the folder, not the wildcard pattern, and FindNext passes the same folder
  // from the handle.
  const std::filesystem::path Folder = Pattern.parent_path();
  if (Injected(TSyscall::List, Folder)) return {};
  // Data already holds the first entry on success, so use it before calling FindNext.
  return TFindHandle(FindFirstFileW(Pattern.c_str(), &Data), Folder);
}

BOOL FindNext(const TFindHandle& Listing, WIN32_FIND_DATAW& Data) {
  if (Injected(TSyscall::List, Listing.Path())) return FALSE;
  // The end of the listing is also FALSE, with ERROR_NO_MORE_FILES as the error.
  return FindNextFileW(Listing.Get(), &Data);
}

TNotificationHandle WatchFolder(const std::filesystem::path& Folder, DWORD Filter) {
  if (Injected(TSyscall::Watch, Folder)) return {};
  // FALSE leaves subfolders unwatched.
  return TNotificationHandle(FindFirstChangeNotificationW(Folder.c_str(), FALSE, Filter), Folder);
}

BOOL RearmWatch(const TNotificationHandle& Watch) {
  if (Injected(TSyscall::Watch, Watch.Path())) return FALSE;
  // Needed after each signal, before waiting on the handle again.
  return FindNextChangeNotification(Watch.Get());
}

}  // namespace Sys

}  // namespace fp
