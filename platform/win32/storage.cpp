// Whole-file reads and atomic replacement with Win32 calls.
//
// The archive is only ever a plain file of its folder: a symbolic link, junction or other
// reparse point in its place is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused,
// neither followed when reading nor replaced when writing.

#include "platform/storage.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "platform/exceptions.h"
#include "platform/storage_backend.h"
#include "platform/win32/handle.h"
#include "platform/win32/oserror.h"
#include "platform/win32/syscalls.h"

namespace fp {

namespace {

// The view, the section and the file handle, released together in that order.
struct TPinnedView {
  TPinnedView(THandle Opened, TMappedView Mapped)
      : File(std::move(Opened)), View(std::move(Mapped)) {}
  THandle File;
  TMappedView View;
};

// ReadFile and WriteFile take a DWORD count; larger pieces go in slices.
constexpr std::size_t MaxSlice = 1u << 30;

constexpr const char* ReparseText = ArchiveReparseText;
constexpr const char* NotDiskFileText = ArchiveNotRegularText;

// Refuses a target that is a reparse point or a folder; a missing one is fine.
void RefuseOddTarget(const std::filesystem::path& Target) {
  const DWORD Attributes = Sys::GetAttributes(Target);
  if (Attributes == INVALID_FILE_ATTRIBUTES) return;
  if (Attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    Refuse<EFCreateError>("Cannot create file", Target, ReparseText);
  if (Attributes & FILE_ATTRIBUTE_DIRECTORY)
    Refuse<EFCreateError>("Cannot create file", Target, NotDiskFileText);
}

}  // namespace

std::optional<TFileContent> ReadWholeFile(const std::filesystem::path& Path) {
  // Delete sharing lets a writer rename a new version over the file once the view is gone.
  THandle File = Sys::Open(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!File.Valid()) {
    const DWORD Error = GetLastError();
    if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    WinError<EFOpenError>("Cannot open file", Path, Error);
  }
  BY_HANDLE_FILE_INFORMATION Info;
  if (!Sys::FileInformation(File, Info))
    WinError<EOSError>("Cannot read file", Path, GetLastError());
  if (Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    Refuse<EFOpenError>("Cannot open file", Path, ReparseText);
  if ((Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || Sys::FileType(File) != FILE_TYPE_DISK)
    Refuse<EFOpenError>("Cannot open file", Path, NotDiskFileText);
  std::uint64_t Size = 0;
  if (!Sys::FileSize(File, Size)) WinError<EOSError>("Cannot read file", Path, GetLastError());
  if (Size > std::numeric_limits<std::size_t>::max() / 2)
    WinError<EOSError>("Cannot read file", Path, ERROR_NOT_ENOUGH_MEMORY);
  const std::size_t Length = static_cast<std::size_t>(Size);

  TFileContent Content;
  if (Length == 0) {
    // An empty file cannot be mapped, and has nothing to read.
    static const std::uint8_t Nothing = 0;
    Content.Data = std::shared_ptr<const std::uint8_t>(&Nothing, [](const std::uint8_t*) {});
    return Content;
  }
  TMappedView View = Sys::Map(File, Length);
  if (!View.View()) WinError<EOSError>("Cannot read file", Path, GetLastError());
  const auto* Bytes = static_cast<const std::uint8_t*>(View.View());
  auto Holder = std::make_shared<TPinnedView>(std::move(File), std::move(View));
  Content.Data = std::shared_ptr<const std::uint8_t>(Holder, Bytes);
  Content.Size = Length;
  Content.PinsFile = true;
  return Content;
}

struct TFileReplacement::Impl {
  THandle File;
  bool ArchiveRules = true;
  bool FlushLater = false;
};

TFileReplacement::TFileReplacement(const std::filesystem::path& Target,
                                   const TReplacementOptions& Options)
    : target_(Target), impl_(std::make_unique<Impl>()) {
  impl_->ArchiveRules = Options.ArchiveRules;
  impl_->FlushLater = Options.FlushLater;
  if (Options.ArchiveRules) RefuseOddTarget(target_);
  for (;;) {
    temporary_ = TemporaryNameFor(target_, Options.ShortPrefix);
    impl_->File = Sys::Open(temporary_, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (impl_->File.Valid()) break;
    const DWORD Error = GetLastError();
    if (Error != ERROR_FILE_EXISTS && Error != ERROR_ALREADY_EXISTS)
      WinError<EFCreateError>("Cannot create file", temporary_, Error);
  }
}

TFileReplacement::~TFileReplacement() {
  if (committed_) return;
  impl_->File.Reset();
  Sys::Delete(temporary_);
}

void TFileReplacement::Write(const void* Data, std::size_t Size) {
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  while (Size > 0) {
    DWORD Put = 0;
    const DWORD Want = static_cast<DWORD>(std::min(Size, MaxSlice));
    if (!Sys::Write(impl_->File, Bytes, Want, Put))
      WinError<EFCreateError>("Cannot write file", temporary_, GetLastError());
    Bytes += Put;
    Size -= Put;
  }
}

void TFileReplacement::Flush() {
  if (!Sys::Flush(impl_->File))
    WinError<EFCreateError>("Cannot flush file", temporary_, GetLastError());
}

void TFileReplacement::Commit(bool ReplaceExisting) {
  if (!impl_->FlushLater && !Sys::Flush(impl_->File))
    WinError<EFCreateError>("Cannot flush file", temporary_, GetLastError());
  if (!impl_->File.Reset())
    WinError<EFCreateError>("Cannot write file", temporary_, GetLastError());

  // Not ReplaceFileW: under Wine it briefly leaves no file under the target's name.
  // Windows refuses to replace a read-only file; asked first, so that Wine, which lets root
  // do it, refuses it as well.
  if (ReplaceExisting && impl_->ArchiveRules) RefuseOddTarget(target_);
  const DWORD Attributes = Sys::GetAttributes(target_);
  if (ReplaceExisting && Attributes != INVALID_FILE_ATTRIBUTES &&
      (Attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
          FILE_ATTRIBUTE_READONLY)
    WinError<EFCreateError>("Cannot create file", target_, ERROR_ACCESS_DENIED);
  const DWORD Flags = MOVEFILE_WRITE_THROUGH | (ReplaceExisting ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!Sys::Rename(temporary_, target_, Flags))
    WinError<EFCreateError>("Cannot create file", target_, GetLastError());
  committed_ = true;
  if (impl_->FlushLater) return;
  std::filesystem::path Folder = target_.parent_path();
  if (!Sys::FlushFolder(Folder))
    WinError<EFCreateError>("Cannot flush folder", Folder, GetLastError());
}

void FlushWritten(const std::vector<std::filesystem::path>& Files) {
  // Windows flushes a file through a handle of its own: each is opened again.
  for (const auto& File : Files) {
    const THandle Handle = Sys::Open(File, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!Handle.Valid() || !Sys::Flush(Handle))
      WinError<EFCreateError>("Cannot flush file", File, GetLastError());
  }
}

}  // namespace fp
