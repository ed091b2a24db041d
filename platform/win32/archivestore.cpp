// The archive file opened for positioned reads and writes, with Win32 calls.

#include "platform/archivestore.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/exceptions.h"
#include "platform/win32/handle.h"
#include "platform/win32/oserror.h"
#include "platform/win32/syscalls.h"

namespace fp {

namespace {

// ReadFile and WriteFile take a DWORD count; larger pieces go in slices.
constexpr std::size_t MaxSlice = 1u << 30;

}  // namespace

// File carries the I/O and can be closed early by Close; Info outlives it, so Identity still has
// an answer afterwards.
struct TArchiveFile::Impl {
  THandle File;
  BY_HANDLE_FILE_INFORMATION Info{};
};

TArchiveFile::TArchiveFile(std::filesystem::path Path, std::unique_ptr<Impl> Held)
    : path_(std::move(Path)), impl_(std::move(Held)) {}

// Defaulted here, where Impl is complete; unique_ptr cannot delete it from the header.
TArchiveFile::~TArchiveFile() = default;

// Answers null only when the file or its folder does not exist; other failures are raised. The
// attribute and type checks ask the opened handle rather than the path, so they hold for the very
// file later read or written, even if the name is replaced meanwhile.
std::unique_ptr<TArchiveFile> TArchiveFile::Open(const std::filesystem::path& Path, bool Write) {
  // With Write set, FILE_SHARE_WRITE is left out, so a second writer fails with a sharing
  // violation. A reader must itself grant write sharing, as the read-only open here does, to
  // coexist with the writer.
  auto Held = std::make_unique<Impl>();
  // Readers may read meanwhile; delete sharing lets a compaction rename over the file.
  Held->File = Sys::Open(Path, GENERIC_READ | (Write ? GENERIC_WRITE : 0),
                         FILE_SHARE_READ | FILE_SHARE_DELETE | (Write ? 0 : FILE_SHARE_WRITE),
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!Held->File.Valid()) {
    const DWORD Error = GetLastError();
    if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND) return nullptr;
    if (Write) WinError<EFCreateError>("Cannot open file", Path, Error);
    WinError<EFOpenError>("Cannot open file", Path, Error);
  }
  if (!Sys::FileInformation(Held->File, Held->Info))
    WinError<EFOpenError>("Cannot open file", Path, GetLastError());
  // Opened as itself, a link is refused rather than followed to anybody's file.
  if (Held->Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    Refuse<EFOpenError>("Cannot open file", Path, ArchiveReparseText);
  // Tested after the reparse point, because a junction carries the directory attribute too and
  // would otherwise get the wrong reason.
  if ((Held->Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      Sys::FileType(Held->File) != FILE_TYPE_DISK)
    Refuse<EFOpenError>("Cannot open file", Path, ArchiveNotRegularText);
  // Wine lets root open a read-only file for writing; Windows refuses it.
  if (Write && (Held->Info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    WinError<EFCreateError>("Cannot open file", Path, ERROR_ACCESS_DENIED);
  return std::unique_ptr<TArchiveFile>(new TArchiveFile(Path, std::move(Held)));
}

// Asked of the handle each time, since writes move the end; the size in Info is that of the open.
std::uint64_t TArchiveFile::Size() const {
  std::uint64_t Size = 0;
  if (!Sys::FileSize(impl_->File, Size))
    WinError<EOSError>("Cannot read file", path_, GetLastError());
  return Size;
}

// Volume serial, file index and last write time as fixed-width hex, 8 + 16 + 16 digits and two
// colons, 42 characters in all. An index of 0x2a gives the middle part 000000000000002a. A later
// write can therefore change the text for the same file.
std::string TArchiveFile::Identity() const {
  BY_HANDLE_FILE_INFORMATION Info = impl_->Info;
  // Closed, or not to be asked: what the open saw.
  if (impl_->File.Valid() && !Sys::FileInformation(impl_->File, Info)) Info = impl_->Info;
  char Text[96];
  std::snprintf(Text, sizeof Text, "%08lx:%08lx%08lx:%08lx%08lx",
                static_cast<unsigned long>(Info.dwVolumeSerialNumber),
                static_cast<unsigned long>(Info.nFileIndexHigh),
                static_cast<unsigned long>(Info.nFileIndexLow),
                static_cast<unsigned long>(Info.ftLastWriteTime.dwHighDateTime),
                static_cast<unsigned long>(Info.ftLastWriteTime.dwLowDateTime));
  return Text;
}

// Fills all of Data or raises; when a later slice fails, the earlier bytes have already been
// overwritten. A Size of 2.5 GiB takes at least three reads: 1, 1 and 0.5 GiB.
void TArchiveFile::ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) {
  auto* Bytes = static_cast<std::uint8_t*>(Data);
  while (Size > 0) {
    DWORD Got = 0;
    // The minimum is taken before narrowing to DWORD; cast first, a Size of exactly 4 GiB would
    // become 0.
    if (!Sys::ReadAt(impl_->File, Bytes, static_cast<DWORD>(std::min(Size, MaxSlice)), Got, Offset))
      WinError<EOSError>("Cannot read file", path_, GetLastError());
    // At the end of the file a read succeeds with no bytes, so without this the loop would never
    // finish.
    if (Got == 0) WinError<EOSError>("Cannot read file", path_, ERROR_HANDLE_EOF);
    Bytes += Got;
    Offset += Got;
    Size -= Got;
  }
}

// Not all or nothing: a failure in a later slice leaves the earlier ones in the file.
void TArchiveFile::WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) {
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  while (Size > 0) {
    DWORD Put = 0;
    if (!Sys::WriteAt(impl_->File, Bytes, static_cast<DWORD>(std::min(Size, MaxSlice)), Put,
                      Offset))
      WinError<EFCreateError>("Cannot write file", path_, GetLastError());
    Bytes += Put;
    Offset += Put;
    Size -= Put;
  }
}

void TArchiveFile::Cut(std::uint64_t Size) {
  if (!Sys::SetEnd(impl_->File, Size))
    WinError<EFCreateError>("Cannot write file", path_, GetLastError());
}

void TArchiveFile::Flush() {
  if (!Sys::Flush(impl_->File)) WinError<EFCreateError>("Cannot flush file", path_, GetLastError());
}

// Holes would need the file made sparse first, which Wine does not keep: the zeros are written.
void TArchiveFile::Zero(std::uint64_t Offset, std::uint64_t Size) {
  TStoreFile::Zero(Offset, Size);
}

std::uint64_t TArchiveFile::Allocated() const { return this->Size(); }

// Raises when closing fails, which the destructor has no way to report.
void TArchiveFile::Close() {
  if (!impl_->File.Reset()) WinError<EFCreateError>("Cannot write file", path_, GetLastError());
}

}  // namespace fp
