// Whole-file reads and atomic replacement with Win32 calls.

#include "storage.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <new>

#include "exceptions.h"
#include "oserror.h"
#include "storage_backend.h"

namespace {

class THandle {
 public:
  explicit THandle(HANDLE Handle = INVALID_HANDLE_VALUE) : handle_(Handle) {}
  ~THandle() { Reset(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Assign(HANDLE Handle) {
    Reset();
    handle_ = Handle;
  }
  HANDLE Release() {
    const HANDLE Handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return Handle;
  }
  BOOL Reset() {
    const BOOL Result = Valid() ? CloseHandle(handle_) : TRUE;
    handle_ = INVALID_HANDLE_VALUE;
    return Result;
  }

 private:
  HANDLE handle_;
};

[[noreturn]] void RaiseCreate(const std::string& What, const std::filesystem::path& Path,
                              DWORD Error) {
  throw EFCreateError(WinErrorText(What, Path, Error));
}

// ReadFile and WriteFile take a DWORD count; larger pieces go in slices.
constexpr std::size_t MaxSlice = 1u << 30;

}  // namespace

std::optional<TFileContent> ReadWholeFile(const std::filesystem::path& Path) {
  // Delete sharing lets a writer rename a new version over the file once the view is gone.
  THandle File(CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!File.Valid()) {
    const DWORD Error = GetLastError();
    if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw EFOpenError(WinErrorText("Cannot open file", Path, Error));
  }
  LARGE_INTEGER Size;
  if (!GetFileSizeEx(File.Get(), &Size))
    throw EOSError(WinErrorText("Cannot read file", Path, GetLastError()));
  if (static_cast<std::uint64_t>(Size.QuadPart) > std::numeric_limits<std::size_t>::max() / 2)
    throw EOSError(WinErrorText("Cannot read file", Path, ERROR_NOT_ENOUGH_MEMORY));
  const std::size_t Length = static_cast<std::size_t>(Size.QuadPart);

  TFileContent Content;
  if (Length == 0) {
    // An empty file cannot be mapped, and has nothing to read.
    static const std::uint8_t Nothing = 0;
    Content.Data = std::shared_ptr<const std::uint8_t>(&Nothing, [](const std::uint8_t*) {});
    return Content;
  }
  // CreateFileMappingW answers NULL on failure, not INVALID_HANDLE_VALUE.
  const HANDLE Section = CreateFileMappingW(File.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!Section) throw EOSError(WinErrorText("Cannot read file", Path, GetLastError()));
  void* View = MapViewOfFile(Section, FILE_MAP_READ, 0, 0, Length);
  if (!View) {
    const DWORD Error = GetLastError();
    CloseHandle(Section);
    throw EOSError(WinErrorText("Cannot read file", Path, Error));
  }
  // The view, the section and the file handle go together, in that order.
  const HANDLE Kept = File.Release();
  Content.Data = std::shared_ptr<const std::uint8_t>(static_cast<const std::uint8_t*>(View),
                                                     [Section, Kept](const std::uint8_t* Bytes) {
                                                       UnmapViewOfFile(Bytes);
                                                       CloseHandle(Section);
                                                       CloseHandle(Kept);
                                                     });
  Content.Size = Length;
  Content.PinsFile = true;
  return Content;
}

struct TFileReplacement::Impl {
  THandle File;
};

TFileReplacement::TFileReplacement(const std::filesystem::path& Target)
    : target_(Target), impl_(std::make_unique<Impl>()) {
  RunReplaceFault(TReplaceStep::CreateTemporary, target_);
  for (;;) {
    temporary_ = TemporaryNameFor(target_);
    HANDLE Handle = CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle != INVALID_HANDLE_VALUE) {
      impl_->File.Assign(Handle);
      break;
    }
    const DWORD Error = GetLastError();
    if (Error != ERROR_FILE_EXISTS && Error != ERROR_ALREADY_EXISTS)
      RaiseCreate("Cannot create file", temporary_, Error);
  }
}

TFileReplacement::~TFileReplacement() {
  if (committed_) return;
  impl_->File.Reset();
  DeleteFileW(temporary_.c_str());
}

void TFileReplacement::Write(const void* Data, std::size_t Size) {
  RunReplaceFault(TReplaceStep::Write, target_);
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  while (Size > 0) {
    DWORD Put = 0;
    const DWORD Want = static_cast<DWORD>(std::min(Size, MaxSlice));
    if (!WriteFile(impl_->File.Get(), Bytes, Want, &Put, nullptr))
      RaiseCreate("Cannot write file", temporary_, GetLastError());
    Bytes += Put;
    Size -= Put;
  }
}

void TFileReplacement::Commit(bool ReplaceExisting) {
  RunReplaceFault(TReplaceStep::Flush, target_);
  if (!FlushFileBuffers(impl_->File.Get()))
    RaiseCreate("Cannot flush file", temporary_, GetLastError());
  if (!impl_->File.Reset()) RaiseCreate("Cannot write file", temporary_, GetLastError());

  // Not ReplaceFileW: under Wine it briefly leaves no file under the target's name.
  RunReplaceFault(TReplaceStep::Rename, target_);
  // Windows refuses to replace a read-only file; asked first, so that Wine, which lets root
  // do it, refuses it as well.
  const DWORD Attributes = GetFileAttributesW(target_.c_str());
  if (ReplaceExisting && Attributes != INVALID_FILE_ATTRIBUTES &&
      (Attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
          FILE_ATTRIBUTE_READONLY)
    RaiseCreate("Cannot create file", target_, ERROR_ACCESS_DENIED);
  const DWORD Flags = MOVEFILE_WRITE_THROUGH | (ReplaceExisting ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(temporary_.c_str(), target_.c_str(), Flags))
    RaiseCreate("Cannot create file", target_, GetLastError());
  committed_ = true;
  RunReplaceFault(TReplaceStep::FlushFolder, target_);
}
