#pragma once
// Files with Windows meaning on both platforms: attributes, existence, deletion and the
// exclusive open. Any thread.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fp {

struct TSearchRec;

// Windows attribute bits, used with the same meaning on every platform.
constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr std::uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr std::uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// The attribute bits of Path, or INVALID_FILE_ATTRIBUTES when they cannot be read. A link is not
// followed: it reads as FILE_ATTRIBUTE_REPARSE_POINT (with the directory bit when it leads to
// a folder).
std::uint32_t GetFileAttributes(const std::filesystem::path& Path);
// Replaces the attribute bits of Path; answers whether it worked (callers may ignore it). Never
// writes through a link: on Linux a link is refused.
bool SetFileAttributes(const std::filesystem::path& Path, std::uint32_t Attributes);

// True for an existing file (links followed); false for a folder and for nothing.
bool FileExists(const std::filesystem::path& Path);
// Deletes a file; answers whether it worked (callers may ignore it).
bool DeleteFile(const std::filesystem::path& Path);
// Gives From the name To, only while To does not exist (never replacing what stands there);
// answers whether it did. Passes the fault seam as a Rename.
bool RenameFileNoReplace(const std::filesystem::path& From, const std::filesystem::path& To);

// A file opened for reading and writing with no sharing: while it is held, no other program
// can open it (Windows), or an opener is noticed (Linux: the write lease breaks, and the opener
// waits until the file is let go, at most the kernel's lease-break time). A second TryOpen or
// Open of a held file from this process fails without disturbing the holder. While holding,
// read the file through this object only: on Linux an ordinary open by path from this process
// would break the lease too and then wait for it. Any thread; one object is used by one thread
// at a time.
class TExclusiveFile {
 public:
  // Answers nullptr when the file is open elsewhere, missing, read-only, a directory or not
  // accessible, or anything but a regular file of the folder itself (a symbolic link or other
  // reparse point, a pipe, a socket, a device): the open of the release test. A link is never
  // followed and nothing is opened in a way that can block. On Linux, where no lease can be
  // taken (another user's file), the folder's counted opens and closes decide, and a file whose
  // opens were not all counted is held until it stays unchanged for a quiet period.
  static std::unique_ptr<TExclusiveFile> TryOpen(const std::filesystem::path& Path);
  // As TryOpen, for the entry Path that a listing in progress has just described in Listed
  // (folder.h): on Linux what the listing saw stands for the look before the open, so the
  // open must find the very file listed, or it answers nullptr as for a file in use; Windows
  // has nothing to spare and opens as TryOpen does.
  static std::unique_ptr<TExclusiveFile> TryOpen(const std::filesystem::path& Path,
                                                 const TSearchRec& Listed);
  // As TryOpen, but raises EFOpenError, whose text begins "Cannot open file", on failure; for an
  // entry that is not a regular file the text says what it is ("Is a symbolic link", ...).
  static std::unique_ptr<TExclusiveFile> Open(const std::filesystem::path& Path);
  // As Open, for an entry the listing in progress has just described (see TryOpen).
  static std::unique_ptr<TExclusiveFile> Open(const std::filesystem::path& Path,
                                              const TSearchRec& Listed);

  ~TExclusiveFile();  // releases the file at once
  TExclusiveFile(const TExclusiveFile&) = delete;
  TExclusiveFile& operator=(const TExclusiveFile&) = delete;

  // The whole content, read from the start; raises EFOpenError or EOSError on failure.
  std::vector<std::uint8_t> ReadAll();
  // Up to Size bytes from Offset, in place: 0 at the end. Raises EOSError on failure.
  std::size_t ReadAt(std::uint64_t Offset, void* Data, std::size_t Size);
  // The file's size now; raises EOSError.
  std::uint64_t FileSize() const;
  // False once another program has opened the file since it was opened here (Linux: the
  // lease was broken); always true on Windows, where such opens are refused.
  bool StillExclusive() const;
  // Deletes the file while it is still held, so nobody can open it between the check and the
  // deletion; then releases it. Answers whether the file is gone. When StillExclusive() is
  // false the file is kept and only released (so that the program waiting to open it goes on),
  // and the answer is false. Linux: the name is first moved aside ("<name>.<8 hex>.del"), the
  // lease looked at again and only then the file removed, so that an opener that found the name
  // just before never writes into a deleted file; when one came, the file gets its name back
  // (or, where a new file took the name meanwhile, keeps the aside name: nothing is lost).
  // Afterwards the object holds nothing: ReadAll raises, StillExclusive answers false.
  // Opened, where given, tells whether the file was kept because another program opened it:
  // that program holds it now, and nothing but its close says when it is free again. Failure,
  // where given, receives the error when the system refused to rename or delete the file, which
  // then stays under its name (EOSError, "Cannot delete file ..."); nullptr otherwise.
  bool DeleteAndClose(bool* Opened = nullptr, std::exception_ptr* Failure = nullptr);

  const std::filesystem::path& Path() const { return path_; }

  // Makes the bytes of every held file in Files durable, and with them every change of names
  // made in their folder before the call (files created, renamed aside, deleted): a record
  // committed after it never outlives its file's bytes, and a text file that a power cut
  // brings back holds what was read. Linux: one flush of the file system that holds them
  // (syncfs), which is far cheaper than a flush per file; Windows: each file's buffers through
  // its handle (NTFS logs names in order, so that covers the earlier ones too). Null entries are
  // skipped. Raises EOSError ("Cannot flush file ...", naming the file) at the first failure:
  // then nothing is assured. Passes the fault seam as Flush (Linux: on the folder's path).
  static void MakeDurable(const std::vector<std::unique_ptr<TExclusiveFile>>& Files);

 private:
  struct Impl;
  TExclusiveFile(std::filesystem::path Path, std::unique_ptr<Impl> Impl);
  // The backend's open: the held file, or on failure nullptr, or EFOpenError when Raise.
  static std::unique_ptr<TExclusiveFile> Hold(const std::filesystem::path& Path, bool Raise);
  static std::unique_ptr<TExclusiveFile> HoldListed(const std::filesystem::path& Path,
                                                    const TSearchRec& Listed, bool Raise);
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fp
