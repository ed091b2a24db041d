#include "platform/instancelock.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/win32/handle.h"
#include "platform/win32/oserror.h"
#include "platform/win32/syscalls.h"

namespace fp {

namespace {

// The folder's path after links, junctions and short names are resolved, upper-cased as the
// file system compares names, so that every spelling of one folder gives one text.
std::wstring CanonicalFolder(const std::filesystem::path& Folder) {
  THandle Handle = Sys::Open(Folder, FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS);
  if (!Handle.Valid()) WinError<EOSError>("Cannot open folder", Folder, GetLastError());
  std::wstring Path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Length = Sys::FinalPath(Handle, Path.data(), static_cast<DWORD>(Path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Length == 0) WinError<EOSError>("Cannot lock folder", Folder, GetLastError());
    if (Length < Path.size()) {
      Path.resize(Length);
      break;
    }
    Path.resize(Length);
  }
  const int Size = static_cast<int>(Path.size());
  std::wstring Upper(Path.size(), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Path.c_str(), Size, Upper.data(), Size,
                    nullptr, nullptr, 0) != Size)
    WinError<EOSError>("Cannot lock folder", Folder, GetLastError());
  return Upper;
}

// A mutex name may not hold a backslash and is limited in length, so the path is hashed
// (FNV-1a, 64 bits) rather than escaped.
std::wstring MutexNameFor(const std::wstring& Canonical) {
  std::uint64_t Hash = 14695981039346656037ull;
  for (const wchar_t C : Canonical) {
    for (const unsigned Byte : {static_cast<unsigned>(C) & 0xFF, static_cast<unsigned>(C) >> 8}) {
      Hash ^= Byte;
      Hash *= 1099511628211ull;
    }
  }
  wchar_t Name[64];
  std::swprintf(Name, 64, L"Local\\FileProcessor.Folder.%016llx",
                static_cast<unsigned long long>(Hash));
  return Name;
}

}  // namespace

struct TFolderLock::Impl {
  // The mutex object lives as long as one handle to it does: the system closes this one when
  // the process ends, however it ends.
  TObjectHandle Mutex;
};

TFolderLock::TFolderLock(std::unique_ptr<Impl> Held) : impl_(std::move(Held)) {}

TFolderLock::~TFolderLock() = default;

std::unique_ptr<TFolderLock> TFolderLock::TryAcquire(const std::filesystem::path& Folder) {
  const std::wstring Name = MutexNameFor(CanonicalFolder(Folder));
  // CreateMutexW reports an existing object only through the last error of a success.
  SetLastError(ERROR_SUCCESS);
  TObjectHandle Mutex(CreateMutexW(nullptr, FALSE, Name.c_str()), Folder);
  const DWORD Error = GetLastError();
  if (!Mutex.Valid()) {
    // Another program's object of another kind under the name, or one we may not open: either
    // way someone else claims the folder.
    if (Error == ERROR_ACCESS_DENIED || Error == ERROR_INVALID_HANDLE) return nullptr;
    WinError<EOSError>("Cannot lock folder", Folder, Error);
  }
  // Existence alone is the lock: the first holder's handle keeps the object alive.
  if (Error == ERROR_ALREADY_EXISTS) return nullptr;
  return std::unique_ptr<TFolderLock>(new TFolderLock(std::make_unique<Impl>(std::move(Mutex))));
}

}  // namespace fp
