// The exclusive open on Windows: CreateFileW with no sharing, so that while the handle lives
// every other open of the file, for reading, writing or deletion, is refused. Only a file of
// the folder itself is taken: a symbolic link, junction or other reparse point is opened as
// itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused, never followed.

// files.h comes before <windows.h>: its attribute constants share the names of the SDK's
// macros, which must not be defined yet when it is read.
// clang-format off
#include "platform/files.h"
#include <windows.h>
// clang-format on

#include "format/pathbytes.h"
#include "platform/exceptions.h"
#include "platform/filename.h"
#include "platform/win32/handle.h"
#include "platform/win32/oserror.h"
#include "platform/win32/syscalls.h"

namespace fp {

namespace {

struct TOpened {
  THandle File;
  bool CanDelete = false;        // opened with DELETE access: the file can be deleted through it
  std::uint64_t Size = 0;        // at the open; with no sharing nobody else can change it
  std::uint64_t Pointer = 0;     // where the file pointer is: the start after the open
  DWORD Error = 0;               // when File is not valid
  const char* Reason = nullptr;  // when set, said instead of the system's text for Error
};

constexpr const char* ReparseText =
    "Is a symbolic link or other reparse point; it is left as it is";
constexpr const char* NotDiskFileText = "Not a regular file; it is left as it is";

// Whether the open of Path may have reached something other than a file system's entry: only a
// name that Win32 maps to a device in every folder (NUL, COM1, AUX.txt...), or a path in the
// devices' own namespace ("\\.\", "\\?\"), can open a device or a pipe. Any other path of a
// folder opens the entry of that name, whose kind its attributes tell.
bool MayBeDevice(const std::filesystem::path& Path) {
  const std::wstring& Text = Path.native();
  const auto Separator = [](wchar_t C) { return C == L'\\' || C == L'/'; };
  const bool DeviceSpace = Text.size() >= 4 && Separator(Text[0]) && Separator(Text[1]) &&
                           (Text[2] == L'.' || Text[2] == L'?') && Separator(Text[3]);
  return DeviceSpace || !IsPlainFileName(Path.filename());
}

// The opened entry is a plain file on disk; else the refusal is recorded and the handle closed.
// Asked for its attributes and its size alone: GetFileInformationByHandle also gathers the
// file's name and its volume's serial number, which under Wine cost round trips to its server
// and a walk of the path (some 250 µs a file against 5 µs for the two classes). GetFileType is
// asked only where the name may have opened a device (MayBeDevice), and first there: a device
// answers the information classes with an error of its own, or not at all. Under Wine it is an
// fstatfs and a look at the descriptor, 7 µs of a burst's 230 µs a file.
bool PlainFile(TOpened& Result, const std::filesystem::path& Path) {
  if (MayBeDevice(Path) && Sys::FileType(Result.File) != FILE_TYPE_DISK) {
    // The error of a failed GetFileType is not asked: whatever it was, this is no disk file.
    Result.Error = ERROR_ACCESS_DENIED;
    Result.Reason = NotDiskFileText;
    Result.File.Reset();
    return false;
  }
  FILE_BASIC_INFO Basic{};
  FILE_STANDARD_INFO Standard{};
  if (!Sys::FileInformationOf(Result.File, FileBasicInfo, &Basic, sizeof Basic) ||
      !Sys::FileInformationOf(Result.File, FileStandardInfo, &Standard, sizeof Standard)) {
    Result.Error = GetLastError();
  } else if (Basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    Result.Error = ERROR_CANT_ACCESS_FILE;
    Result.Reason = ReparseText;
  } else if ((Basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || Standard.Directory) {
    Result.Error = ERROR_ACCESS_DENIED;
    Result.Reason = NotDiskFileText;
  } else {
    Result.Size = static_cast<std::uint64_t>(Standard.EndOfFile.QuadPart);
    return true;
  }
  Result.File.Reset();
  return false;
}

TOpened OpenExclusive(const std::filesystem::path& Path) {
  TOpened Result;
  // DELETE access as well lets DeleteAndClose remove the file through this very handle, so
  // nobody can open it between the check and the deletion. Where DELETE is not granted the
  // plain read-and-write open decides alone, so the answer is always that of
  // CreateFileW(GENERIC_READ | GENERIC_WRITE, no sharing); a file in use fails the first
  // attempt with a sharing violation and costs no second one.
  constexpr DWORD Flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  Result.File = Sys::Open(Path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING, Flags);
  if (Result.File.Valid()) {
    Result.CanDelete = true;
  } else {
    Result.Error = GetLastError();
    if (Result.Error != ERROR_ACCESS_DENIED) return Result;
    Result.File = Sys::Open(Path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, Flags);
    if (!Result.File.Valid()) {
      Result.Error = GetLastError();
      return Result;
    }
  }
  if (!PlainFile(Result, Path)) return Result;
  if (!Sys::Lease(Result.File)) {
    Result.Error = GetLastError();
    Result.File.Reset();
  }
  return Result;
}

// Reads at Offset. Where the file pointer is there already (the start, after the open) the read
// takes no offset: under Wine a read given an OVERLAPPED also posts its completion to the
// server, a round trip of some 25 µs that a burst paid for every file, and moves the pointer
// with a seek of its own. Either way the pointer ends after what was read; after a failed read
// it is not known, and the next read gives its offset.
BOOL ReadHeld(TOpened& Opened, void* Buffer, DWORD Size, std::uint64_t Offset, DWORD& Got) {
  constexpr std::uint64_t Unknown = ~std::uint64_t{0};
  const BOOL Done = Offset == Opened.Pointer ? Sys::Read(Opened.File, Buffer, Size, Got)
                                             : Sys::ReadAt(Opened.File, Buffer, Size, Offset, Got);
  Opened.Pointer = Done ? Offset + Got : Unknown;
  return Done;
}

}  // namespace

struct TExclusiveFile::Impl {
  explicit Impl(TOpened Opened) : File(std::move(Opened)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  TOpened File;
};

TExclusiveFile::TExclusiveFile(std::filesystem::path Path, std::unique_ptr<Impl> Held)
    : path_(std::move(Path)), impl_(std::move(Held)) {}

TExclusiveFile::~TExclusiveFile() = default;

std::unique_ptr<TExclusiveFile> TExclusiveFile::Hold(const std::filesystem::path& Path,
                                                     bool Raise) {
  TOpened Opened = OpenExclusive(Path);
  if (Opened.File.Valid())
    return std::unique_ptr<TExclusiveFile>(
        new TExclusiveFile(Path, std::make_unique<Impl>(std::move(Opened))));
  if (!Raise) return nullptr;
  if (!Opened.Reason) WinError<EFOpenError>("Cannot open file", Path, Opened.Error);
  throw EFOpenError("Cannot open file " + QuotedPath(Path) + ". " + Opened.Reason,
                    ErrorKindOf(Opened.Error));
}

// The listing gives no file number to hold the open to, and the open itself refuses what the
// listing would have: nothing to spare.
std::unique_ptr<TExclusiveFile> TExclusiveFile::HoldListed(const std::filesystem::path& Path,
                                                           const TSearchRec&, bool Raise) {
  return Hold(Path, Raise);
}

std::vector<std::uint8_t> TExclusiveFile::ReadAll() {
  if (!impl_) WinError<EOSError>("Cannot read file", path_, ERROR_INVALID_HANDLE);
  // From the start, whatever the file pointer: nobody else can change the held file, so its
  // size is the one read at the open.
  std::vector<std::uint8_t> Bytes;
  Bytes.reserve(static_cast<std::size_t>(impl_->File.Size));
  std::uint8_t Chunk[65536];
  for (;;) {
    DWORD Length = 0;
    if (!ReadHeld(impl_->File, Chunk, sizeof Chunk, Bytes.size(), Length))
      WinError<EOSError>("Cannot read file", path_, GetLastError());
    if (Length == 0) break;
    Bytes.insert(Bytes.end(), Chunk, Chunk + Length);
  }
  return Bytes;
}

bool TExclusiveFile::StillExclusive() const { return impl_ != nullptr; }

bool TExclusiveFile::DeleteAndClose(bool* Opened, std::exception_ptr* Failure) {
  // Nobody else can open a file held here.
  if (Opened) *Opened = false;
  if (Failure) *Failure = nullptr;
  if (!impl_) return false;
  bool Gone;
  DWORD Error = ERROR_SUCCESS;
  if (impl_->File.CanDelete) {
    // Marked for deletion while held; the name goes when the handle is closed just below.
    Gone = Sys::DeleteOnClose(impl_->File.File) != FALSE;
    if (!Gone) Error = GetLastError();
    impl_.reset();
  } else {
    // Without DELETE access the file can only be deleted by name once it is released, which
    // leaves a moment in which another program could open it first.
    impl_.reset();
    Gone = Sys::Delete(path_) != FALSE;
    if (!Gone) Error = GetLastError();
  }
  if (!Gone && Failure) {
    *Failure = std::make_exception_ptr(
        EOSError(WinErrorText("Cannot delete file", path_, Error), ErrorKindOf(Error)));
  }
  return Gone;
}

void TExclusiveFile::MakeDurable(const std::vector<std::unique_ptr<TExclusiveFile>>& Files) {
  // The held handles have write access, which FlushFileBuffers needs. NTFS writes its log in
  // order, so a flush also carries the renames and deletions logged before it; there is no
  // folder to flush.
  for (const auto& File : Files) {
    if (!File || !File->impl_) continue;
    if (!Sys::Flush(File->impl_->File.File))
      WinError<EOSError>("Cannot flush file", File->path_, GetLastError());
  }
}

std::size_t TExclusiveFile::ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) {
  if (!impl_) WinError<EOSError>("Cannot read file", path_, ERROR_INVALID_HANDLE);
  // The end is known (see FileSize): the read that would find it is spared. Under Wine each
  // call on a file costs a round trip or more; a burst paid a seek, a read and a read at the
  // end for every file.
  if (Offset >= impl_->File.Size) return 0;
  DWORD Got = 0;
  const DWORD Want = static_cast<DWORD>(Size < (1u << 30) ? Size : (1u << 30));
  if (!ReadHeld(impl_->File, Data, Want, Offset, Got))
    WinError<EOSError>("Cannot read file", path_, GetLastError());
  return Got;
}

std::uint64_t TExclusiveFile::FileSize() const {
  if (!impl_) WinError<EOSError>("Cannot read file", path_, ERROR_INVALID_HANDLE);
  // Opened with no sharing, the file cannot be written, truncated or extended by anybody else
  // while it is held, and this process writes nothing to it.
  return impl_->File.Size;
}

}  // namespace fp
