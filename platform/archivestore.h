#pragma once
// An existing archive file opened for reads at any offset and, when asked, for appends and
// overwrites in place that are made durable by Flush: the primitive under the dataset's append
// store. Every call passes the fault seam (faults.h): Open, Read, Write (the write, the cut to
// a length and the hole), Flush. Any thread; one object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "store/storefile.h"

namespace fp {

class TArchiveFile : public TStoreFile {
 public:
  // Opens Path for reading (and writing, with Write). Answers nullptr when there is no such
  // file. Raises EFOpenError when it cannot be opened for reading, EFCreateError when it cannot
  // be opened for writing (a read-only file is refused so even where permissions would let the
  // caller write), naming the file. A symbolic link (Windows: a reparse point) is never
  // followed: it raises EFOpenError, for reading or writing alike, whose text says it is a link;
  // so does an opened file that is not a regular one (a pipe, a device; Linux: a folder opened
  // for reading), whose text says so. A folder opened for writing fails at the open itself:
  // EFCreateError. Nothing is read from or written to any of them.
  static std::unique_ptr<TArchiveFile> Open(const std::filesystem::path& Path, bool Write);
  ~TArchiveFile() override;
  TArchiveFile(const TArchiveFile&) = delete;
  TArchiveFile& operator=(const TArchiveFile&) = delete;

  std::uint64_t Size() const override;
  // Which file this is, whatever its name, and when it was last written: device, inode and
  // modification time (Linux), volume serial number, file index and last write time (Windows),
  // as text. Never raises: closed, or where the system cannot say, what the open saw.
  std::string Identity() const override;
  // Reads exactly Size bytes at Offset; raises EOSError on failure or a short read.
  void ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) override;
  // Writes Size bytes at Offset; raises EFCreateError.
  void WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) override;
  // Cuts the file to Size bytes; raises EFCreateError.
  void Cut(std::uint64_t Size) override;
  // Puts what was written on disk (fdatasync; FlushFileBuffers); raises EFCreateError.
  void Flush() override;
  // Makes the range read as zeros: on Linux a hole punched in it (fallocate), its blocks given
  // back to the file system; where that cannot be done (the file system has no holes; Windows),
  // the zeros written. Raises EFCreateError.
  void Zero(std::uint64_t Offset, std::uint64_t Size) override;
  // The bytes it takes on disk (Linux: its blocks; Windows: its size); raises EOSError.
  std::uint64_t Allocated() const override;
  // Closes now (Windows: so that the file can be replaced). Afterwards Size, ReadAt, WriteAt,
  // Cut and Flush raise (EOSError, EFCreateError); Identity answers what it was at the open; a
  // second Close does nothing. Raises EFCreateError when the system reports the close failed.
  void Close();

  const std::filesystem::path& Path() const { return path_; }

 private:
  struct Impl;
  TArchiveFile(std::filesystem::path Path, std::unique_ptr<Impl> Held);
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fp
