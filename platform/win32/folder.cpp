#include "platform/folder.h"

#include <windows.h>

#include <optional>
#include <string>
#include <tuple>

#include "platform/exceptions.h"
#include "platform/folder_internal.h"
#include "platform/win32/handle.h"
#include "platform/win32/oserror.h"
#include "platform/win32/syscalls.h"

namespace fp {

// FILE_NOTIFY_CHANGE_FILE_NAME covers files created, deleted and renamed in this folder only;
// a rewrite in place is a last-write change and a new folder a directory-name change, and
// neither signals. The handle stays signalled until FindNextChangeNotification re-arms it.
struct TChangeNotification::Impl {
  TNotificationHandle Notification;
  // Windows reports no close of a file, so this is never set; the worker's schedule looks again.
  TEvent NeverClosed{true, false};
};

TChangeNotification::TChangeNotification(const std::filesystem::path& Folder)
    : impl_(std::make_unique<Impl>()) {
  impl_->Notification = Sys::WatchFolder(Folder, FILE_NOTIFY_CHANGE_FILE_NAME);
  if (!impl_->Notification.Valid())
    WinError<EOSError>("Cannot watch folder", Folder, GetLastError());
}

TChangeNotification::~TChangeNotification() = default;

// Fails once the folder is gone; the handle would then never signal again.
bool TChangeNotification::Rearm() { return Sys::RearmWatch(impl_->Notification) != FALSE; }

TNativeHandle TChangeNotification::Handle() const {
  return reinterpret_cast<TNativeHandle>(impl_->Notification.Get());
}

TCloseWatch TChangeNotification::WatchCloses(
    const std::vector<std::filesystem::path>& Entries,
    const std::vector<std::filesystem::path::string_type>& Unchanged) {
  return Entries.empty() && Unchanged.empty() ? TCloseWatch::Standing : TCloseWatch::None;
}

bool TChangeNotification::CloseAwaited(const std::filesystem::path::string_type&) const {
  return false;
}

const TWaitable& TChangeNotification::Closes() const { return impl_->NeverClosed; }

// FILE_NOTIFY_CHANGE_LAST_WRITE would signal for every file of the folder, the archive's own
// writes included, which would wake the worker after each of its stores.
bool TChangeNotification::WatchChanges(const std::vector<std::filesystem::path>& Entries) {
  return Entries.empty();
}

std::optional<TDiskSpace> DiskSpaceOf(const std::filesystem::path& Folder) {
  ULARGE_INTEGER Free{}, Total{};
  if (!Sys::DiskSpace(Folder, Free, Total)) return std::nullopt;
  return TDiskSpace{Free.QuadPart, Total.QuadPart};
}

struct TSearchRec::Impl {
  TFindHandle Find;
  std::wstring NamePattern;
  int Mask = 0;
  WIN32_FIND_DATAW Data{};
  bool DataUnread = false;  // FindFirstFileW has filled Data; FindNext takes it first
};

TSearchRec::TSearchRec() : impl(std::make_unique<Impl>()) {}
TSearchRec::~TSearchRec() { FindClose(*this); }

namespace {

int ErrorCode(DWORD Error) { return Error ? static_cast<int>(Error) : ERROR_NO_MORE_FILES; }

std::uint64_t Number(const FILETIME& Time) {
  return (static_cast<std::uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
}

// The volume and the file's number on it, read from a handle that asks for the attributes only.
std::optional<std::tuple<DWORD, DWORD, DWORD>> FileNumberOf(const std::filesystem::path& Path) {
  const THandle File =
      Sys::Open(Path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION Info;
  if (!File.Valid() || !Sys::FileInformation(File, Info)) return std::nullopt;
  return std::tuple{Info.dwVolumeSerialNumber, Info.nFileIndexHigh, Info.nFileIndexLow};
}

}  // namespace

std::optional<std::uint64_t> EntryIdentity(const std::filesystem::path& Path) {
  // The listing's own call, so that the number comes from where the listing reads it.
  WIN32_FIND_DATAW Data{};
  const TFindHandle Find = Sys::FindFirst(Path, Data);
  if (!Find.Valid()) return std::nullopt;
  return Number(Data.ftCreationTime);
}

bool SameFile(const std::filesystem::path& A, const std::filesystem::path& B) {
  const auto OfA = FileNumberOf(A);
  return OfA && OfA == FileNumberOf(B);
}

int FindFirst(const std::filesystem::path& Pattern, int Attr, TSearchRec& Rec) {
  FindClose(Rec);
  TSearchRec::Impl& Listing = *Rec.impl;
  Listing.NamePattern = Pattern.filename().wstring();
  Listing.Mask = Attr;
  Listing.Find = Sys::FindFirst(Pattern, Listing.Data);
  if (!Listing.Find.Valid()) return ErrorCode(GetLastError());
  Listing.DataUnread = true;
  const int Result = FindNext(Rec);
  if (Result != 0) FindClose(Rec);
  return Result;
}

int FindNext(TSearchRec& Rec) {
  TSearchRec::Impl& Listing = *Rec.impl;
  if (!Listing.Find.Valid()) return ERROR_INVALID_HANDLE;
  for (;;) {
    if (!Listing.DataUnread && !Sys::FindNext(Listing.Find, Listing.Data))
      return ErrorCode(GetLastError());
    Listing.DataUnread = false;
    const std::wstring_view Name = Listing.Data.cFileName;
    if (Name == L"." || Name == L"..") continue;
    // The system matched the short name too (Wine always does); only the long name counts.
    if (!MatchesNamePattern<wchar_t>(Name, Listing.NamePattern)) continue;
    if (!EntryKindWanted(Listing.Data.dwFileAttributes, Listing.Mask)) continue;
    Rec.Name = std::filesystem::path(std::wstring(Name));
    Rec.Attr = Listing.Data.dwFileAttributes;
    Rec.Size =
        (static_cast<std::uint64_t>(Listing.Data.nFileSizeHigh) << 32) | Listing.Data.nFileSizeLow;
    Rec.Time = static_cast<std::int64_t>(Number(Listing.Data.ftLastWriteTime));
    Rec.Identity = Number(Listing.Data.ftCreationTime);
    // A symbolic link or junction is a reparse point, whatever it points to.
    const DWORD Attr = Listing.Data.dwFileAttributes;
    Rec.Type = (Attr & FILE_ATTRIBUTE_REPARSE_POINT) ? TEntryType::Link
               : (Attr & FILE_ATTRIBUTE_DIRECTORY)   ? TEntryType::Folder
               : (Attr & FILE_ATTRIBUTE_DEVICE)      ? TEntryType::Other
                                                     : TEntryType::File;
    return 0;
  }
}

// FindFirstFileW answers "not found" when nothing matches, FindNextFileW "no more files".
bool ListingComplete(int Result) {
  return Result == ERROR_NO_MORE_FILES || Result == ERROR_FILE_NOT_FOUND;
}

void FindClose(TSearchRec& Rec) {
  TSearchRec::Impl& Listing = *Rec.impl;
  Listing.Find.Reset();
  Listing.DataUnread = false;
}

}  // namespace fp
