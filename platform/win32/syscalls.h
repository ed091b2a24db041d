#pragma once
// Every system call the backend makes on files, listings and the folder watch, in one place:
// each passes the fault seam (faults.h) first, and an injected failure answers as the call
// itself fails, with the mapped code left for GetLastError(). Any thread.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/win32/handle.h"

namespace fp {

namespace Sys {

// CreateFileW; an invalid handle on failure.
THandle Open(const std::filesystem::path& Path, DWORD Access, DWORD Share, DWORD Disposition,
             DWORD Flags);
BOOL Read(const THandle& File, void* Buffer, DWORD Size, DWORD& Got);
// The same at Offset, in one call (the file pointer ends after what was read).
BOOL ReadAt(const THandle& File, void* Buffer, DWORD Size, std::uint64_t Offset, DWORD& Got);
BOOL Write(const THandle& File, const void* Data, DWORD Size, DWORD& Put);
// Positioned reads and writes, the cut to a length (a Write) and what the open file is
// (GetFileInformationByHandle, GetFileSizeEx, GetFileType: GetAttributes), for the archive.
BOOL ReadAt(const THandle& File, void* Buffer, DWORD Size, DWORD& Got, std::uint64_t Offset);
BOOL WriteAt(const THandle& File, const void* Data, DWORD Size, DWORD& Put, std::uint64_t Offset);
BOOL SetEnd(const THandle& File, std::uint64_t Size);
BOOL FileInformation(const THandle& File, BY_HANDLE_FILE_INFORMATION& Info);
BOOL FileSize(const THandle& File, std::uint64_t& Size);
// GetFileInformationByHandleEx of one class (GetAttributes).
BOOL FileInformationOf(const THandle& File, FILE_INFO_BY_HANDLE_CLASS Class, void* Info,
                       DWORD Size);
DWORD FileType(const THandle& File);
// A read-only view of the first Size bytes; no view on failure.
TMappedView Map(const THandle& File, std::size_t Size);
BOOL Flush(const THandle& File);
// The rename is written through (MOVEFILE_WRITE_THROUGH), so there is nothing to call: only
// the seam is passed, so that the step can fail as on Linux.
BOOL FlushFolder(const std::filesystem::path& Folder);
BOOL Rename(const std::filesystem::path& From, const std::filesystem::path& To, DWORD Flags);
BOOL Delete(const std::filesystem::path& Path);
// Marks an open file for deletion when its handle closes (it needs DELETE access).
BOOL DeleteOnClose(const THandle& File);
DWORD GetAttributes(const std::filesystem::path& Path);
// GetFinalPathNameByHandleW of the open File (GetAttributes): its length, 0 on failure.
DWORD FinalPath(const THandle& File, wchar_t* Buffer, DWORD Size, DWORD Flags);
// GetDiskFreeSpaceExW of the volume that holds Path: the bytes free to the caller, and in all.
BOOL DiskSpace(const std::filesystem::path& Path, ULARGE_INTEGER& Free, ULARGE_INTEGER& Total);
BOOL SetAttributes(const std::filesystem::path& Path, DWORD Attributes);
// A file opened with no sharing is held by the open itself: only the seam is passed, so that
// the hold can be refused as a Linux lease can.
BOOL Lease(const THandle& File);

TFindHandle FindFirst(const std::filesystem::path& Pattern, WIN32_FIND_DATAW& Data);
BOOL FindNext(const TFindHandle& Listing, WIN32_FIND_DATAW& Data);

TNotificationHandle WatchFolder(const std::filesystem::path& Folder, DWORD Filter);
BOOL RearmWatch(const TNotificationHandle& Watch);

}  // namespace Sys

}  // namespace fp
