// Whole-file reads and atomic replacement with Win32 calls.

#include <windows.h>

#include <algorithm>
#include <limits>
#include <new>

#include "exceptions.h"
#include "oserror.h"
#include "storage.h"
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
  // Delete sharing lets a writer rename a new version over the file while it is read here.
  THandle File(CreateFileW(Path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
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
  TFileContent Content;
  Content.Size = static_cast<std::size_t>(Size.QuadPart);
  try {
    Content.Data.reset(new std::uint8_t[Content.Size ? Content.Size : 1]);
  } catch (const std::bad_alloc&) {
    throw EOSError(WinErrorText("Cannot read file", Path, ERROR_NOT_ENOUGH_MEMORY));
  }
  std::size_t Done = 0;
  while (Done < Content.Size) {
    DWORD Got = 0;
    const DWORD Want = static_cast<DWORD>(std::min(Content.Size - Done, MaxSlice));
    if (!ReadFile(File.Get(), Content.Data.get() + Done, Want, &Got, nullptr))
      throw EOSError(WinErrorText("Cannot read file", Path, GetLastError()));
    if (Got == 0) break;  // shrunk meanwhile: what was there is the content
    Done += Got;
  }
  Content.Size = Done;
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
      (Attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_READONLY)
    RaiseCreate("Cannot create file", target_, ERROR_ACCESS_DENIED);
  const DWORD Flags = MOVEFILE_WRITE_THROUGH | (ReplaceExisting ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(temporary_.c_str(), target_.c_str(), Flags))
    RaiseCreate("Cannot create file", target_, GetLastError());
  committed_ = true;
  RunReplaceFault(TReplaceStep::FlushFolder, target_);
}
