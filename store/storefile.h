#pragma once
// The file the store engine writes an archive through: reads and writes at an offset, its
// size, a cut to a length and the flush that makes what was written durable. Nothing more, so
// that a test can stand in for the disk (record every write and flush, then build the states a
// power cut could leave), as LevelDB's WritableFile and SQLite's VFS let theirs. The real one
// is the platform's archive file (platform/archivestore.h). One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace fp {

class TStoreFile {
 public:
  virtual ~TStoreFile() = default;
  virtual std::uint64_t Size() const = 0;
  // Which file this is and when it was last written, as text: what tells a later store that
  // the file is still the one it wrote.
  virtual std::string Identity() const = 0;
  // Exactly Size bytes at Offset, or an exception.
  virtual void ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) = 0;
  // Size bytes at Offset, the file growing as needed (a gap reads as zeros); or an exception.
  virtual void WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) = 0;
  // Cuts the file to Size bytes.
  virtual void Cut(std::uint64_t Size) = 0;
  // Returns once everything written and cut so far is on disk.
  virtual void Flush() = 0;
  // Size bytes at Offset, inside the file, read as zeros afterwards, or an exception. The real
  // file gives their disk blocks back where its file system can (a hole), so that dead space
  // costs no room on disk; this one writes the zeros, as a file system without holes must.
  virtual void Zero(std::uint64_t Offset, std::uint64_t Size);
  // The bytes the file takes on disk: less than its size where it has holes. This one answers
  // the size.
  virtual std::uint64_t Allocated() const { return Size(); }
};

// Tests only: every file the store engine opens for writing is handed to Wrap, and the engine
// writes through what it answers (which may wrap and forward to the real file). Empty: none.
// Set it while no store runs.
using TStoreFileWrap = std::function<std::unique_ptr<TStoreFile>(std::unique_ptr<TStoreFile>)>;
void WrapStoreFiles(TStoreFileWrap Wrap);
std::unique_ptr<TStoreFile> WrappedStoreFile(std::unique_ptr<TStoreFile> File);

}  // namespace fp
