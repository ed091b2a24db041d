// Files on Windows: the kernel32 calls themselves.

// files.h comes before <windows.h>: its attribute constants share the names of the SDK's
// macros, which must not be defined yet when it is read.
// clang-format off
#include "platform/files.h"
#include <windows.h>
// clang-format on

#include "platform/win32/handle.h"
#include "platform/win32/syscalls.h"

namespace fp {

// The SDK's names for the wide functions would otherwise rename ours.
#undef GetFileAttributes
#undef SetFileAttributes
#undef DeleteFile

std::uint32_t GetFileAttributes(const std::filesystem::path& Path) {
  return Sys::GetAttributes(Path);
}

bool SetFileAttributes(const std::filesystem::path& Path, std::uint32_t Attributes) {
  return Sys::SetAttributes(Path, Attributes) != FALSE;
}

bool FileExists(const std::filesystem::path& Path) {
  const DWORD Attributes = Sys::GetAttributes(Path);
  if (Attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!(Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return !(Attributes & FILE_ATTRIBUTE_DIRECTORY);
  // A link's own attributes say nothing about its target: open through it to find out what it
  // leads to (a dangling link leads to nothing).
  const THandle Target =
      Sys::Open(Path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!Target.Valid()) return false;
  BY_HANDLE_FILE_INFORMATION Info;
  const bool Known = Sys::FileInformation(Target, Info) != FALSE;
  return Known && !(Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DeleteFile(const std::filesystem::path& Path) { return Sys::Delete(Path) != FALSE; }

bool RenameFileNoReplace(const std::filesystem::path& From, const std::filesystem::path& To) {
  // Without MOVEFILE_REPLACE_EXISTING, MoveFileExW refuses an existing target.
  return Sys::Rename(From, To, MOVEFILE_WRITE_THROUGH) != FALSE;
}

}  // namespace fp
