// The exclusive open on Windows: CreateFileW with no sharing, so that while the handle lives
// every other open of the file, for reading, writing or deletion, is refused.

// files.h comes before <windows.h>: its attribute constants share the names of the SDK's
// macros, which must not be defined yet when it is read.
// clang-format off
#include "files.h"
#include <windows.h>
// clang-format on

#include "exceptions.h"
#include "oserror.h"

namespace {

struct TOpened {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  bool CanDelete = false;  // opened with DELETE access: the file can be deleted through it
  DWORD Error = 0;         // when Handle is invalid
};

TOpened OpenExclusive(const std::filesystem::path& Path) {
  TOpened Result;
  // DELETE access as well lets DeleteAndClose remove the file through this very handle, so
  // nobody can open it between the check and the deletion. Where DELETE is not granted the
  // plain read-and-write open decides alone, so the answer is always that of
  // CreateFileW(GENERIC_READ | GENERIC_WRITE, no sharing); a file in use fails the first
  // attempt with a sharing violation and costs no second one.
  Result.Handle = CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Result.Handle != INVALID_HANDLE_VALUE) {
    Result.CanDelete = true;
    return Result;
  }
  Result.Error = GetLastError();
  if (Result.Error != ERROR_ACCESS_DENIED) return Result;
  Result.Handle = CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Result.Handle == INVALID_HANDLE_VALUE) Result.Error = GetLastError();
  return Result;
}

}  // namespace

struct TExclusiveFile::Impl {
  explicit Impl(const TOpened& Opened) : File(Opened) {}
  ~Impl() { CloseHandle(File.Handle); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  TOpened File;
};

TExclusiveFile::TExclusiveFile(std::filesystem::path Path, std::unique_ptr<Impl> Held)
    : path_(std::move(Path)), impl_(std::move(Held)) {}

TExclusiveFile::~TExclusiveFile() = default;

std::unique_ptr<TExclusiveFile> TExclusiveFile::TryOpen(const std::filesystem::path& Path) {
  const TOpened Opened = OpenExclusive(Path);
  if (Opened.Handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<TExclusiveFile>(new TExclusiveFile(Path, std::make_unique<Impl>(Opened)));
}

std::unique_ptr<TExclusiveFile> TExclusiveFile::Open(const std::filesystem::path& Path) {
  const TOpened Opened = OpenExclusive(Path);
  if (Opened.Handle == INVALID_HANDLE_VALUE)
    throw EFOpenError(WinErrorText("Cannot open file", Path, Opened.Error));
  return std::unique_ptr<TExclusiveFile>(new TExclusiveFile(Path, std::make_unique<Impl>(Opened)));
}

std::vector<std::uint8_t> TExclusiveFile::ReadAll() {
  if (!impl_) throw EOSError(WinErrorText("Cannot read file", path_, ERROR_INVALID_HANDLE));
  const HANDLE Handle = impl_->File.Handle;
  LARGE_INTEGER Start{};
  if (!SetFilePointerEx(Handle, Start, nullptr, FILE_BEGIN))
    throw EOSError(WinErrorText("Cannot read file", path_, GetLastError()));
  std::vector<std::uint8_t> Bytes;
  LARGE_INTEGER Size{};
  if (GetFileSizeEx(Handle, &Size) && Size.QuadPart > 0)
    Bytes.reserve(static_cast<std::size_t>(Size.QuadPart));
  std::uint8_t Chunk[65536];
  for (;;) {
    DWORD Length = 0;
    if (!ReadFile(Handle, Chunk, sizeof Chunk, &Length, nullptr))
      throw EOSError(WinErrorText("Cannot read file", path_, GetLastError()));
    if (Length == 0) break;
    Bytes.insert(Bytes.end(), Chunk, Chunk + Length);
  }
  return Bytes;
}

bool TExclusiveFile::StillExclusive() const { return impl_ != nullptr; }

bool TExclusiveFile::DeleteAndClose() {
  if (!impl_) return false;
  bool Gone;
  if (impl_->File.CanDelete) {
    // Marked for deletion while held; the name goes when the handle is closed just below.
    FILE_DISPOSITION_INFO Disposition{};
    Disposition.DeleteFile = TRUE;
    Gone = SetFileInformationByHandle(impl_->File.Handle, FileDispositionInfo, &Disposition,
                                      sizeof Disposition) != FALSE;
    impl_.reset();
  } else {
    // Without DELETE access the file can only be deleted by name once it is released, which
    // leaves a moment in which another program could open it first.
    impl_.reset();
    Gone = DeleteFileW(path_.c_str()) != FALSE;
  }
  return Gone;
}
