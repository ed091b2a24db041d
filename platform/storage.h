#pragma once
// Whole-file reads, and whole-file writes that replace a file atomically and durably: for the
// files the program rewrites whole (the archive) and the files the reader writes out. Any
// thread; each object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fp {

// A file's whole content in memory, read-only, for as long as the object lives.
struct TFileContent {
  // Whatever holds the bytes: a buffer, or a mapping of the file that is released with it.
  std::shared_ptr<const std::uint8_t> Data;
  std::size_t Size = 0;
  // True while the content keeps the file from being replaced (Windows: a mapped view); the
  // holder releases it, or copies the bytes out, before renaming a new file over this one.
  bool PinsFile = false;
};

// Reads all of Path in one go, mapped where that is safe, so that no page is copied:
// - Windows: a view of the file, which stays open with read and delete sharing: nobody can
//   open it for writing or cut it short meanwhile. PinsFile is set.
// - Linux: a view under a read lease. A program that opens the file for writing or truncates
//   it waits until the content is released, but only for the lease break time
//   (/proc/sys/fs/lease-break-time, 45 s by default): then the kernel breaks the lease, the
//   opener goes on, and the view may change or be cut short under the holder (a page past a
//   new end then faults with SIGBUS). So the holder keeps the content for a moment only, or
//   copies the bytes out. Where no lease or no mapping can be had, the file is read into a
//   buffer instead.
// Answers nullopt when no file of that name exists; raises EFOpenError ("Cannot open file
// ...") when it exists but cannot be opened, EOSError when reading fails or the file does not
// fit in memory.
std::optional<TFileContent> ReadWholeFile(const std::filesystem::path& Path);

// How a TFileReplacement names its temporary file and sets the new file's permissions.
struct TReplacementOptions {
  // Empty: the temporary file is "<Target's name>.<8 hex>.tmp". Otherwise it is
  // "<ShortPrefix><8 hex>.tmp" beside Target, for a Target whose name leaves no room for a
  // suffix within the file system's limit on a name.
  std::string ShortPrefix;
  // True, for the archive: Target must be a regular file or absent (a link, a folder or any
  // other kind of entry is refused, at the start and again before the rename); a new file is
  // owner-only (Linux 0600) and a replaced one keeps its permission bits (& 0777, never setuid
  // or setgid). False, for a file written out for the user: whatever stands at Target, a link
  // included, is replaced and never written through, and the new file gets 0666 less the
  // umask (Linux), so no bits are ever copied from what was there.
  bool ArchiveRules = true;
  // For a user's file (ArchiveRules false) among many written out at once, where two flushes
  // each would cost far more than the writes: Commit puts the file in place without a flush,
  // and the caller makes them all durable together afterwards (FlushWritten). Linux writes the
  // bytes to a file without a name (O_TMPFILE, where the file system has it) and gives it
  // Target's name at Commit: one entry made instead of a temporary one, a rename and a removal.
  // The file is still whole or absent under Target at every moment the system runs; after a
  // power cut before FlushWritten it may be empty.
  bool FlushLater = false;
};

// A new file that takes the place of Target only when committed. The bytes go to a temporary
// file in Target's folder, named as TReplacementOptions says (never "*.txt", whatever Target
// is called); Commit flushes it to disk and then renames it over Target in one atomic
// step (Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH after
// FlushFileBuffers; Linux: fsync, rename, fsync of the folder). At every moment Target holds
// either its old content or the whole new one; when Commit returns, the new one is on disk.
// A read-only Target is refused, as a write into it would be. Each step passes the fault seam
// (faults.h): Open (the temporary file), Write, Flush, Rename, FlushFolder (a seam call only
// on Windows, where the rename is written through).
class TFileReplacement {
 public:
  // Creates the temporary file; raises EFCreateError naming it.
  explicit TFileReplacement(const std::filesystem::path& Target,
                            const TReplacementOptions& Options = {});
  // Without a successful Commit, removes the temporary file. Never throws.
  ~TFileReplacement();
  TFileReplacement(const TFileReplacement&) = delete;
  TFileReplacement& operator=(const TFileReplacement&) = delete;

  // Appends Size bytes, unbuffered: callers pass large pieces. Raises EFCreateError.
  void Write(const void* Data, std::size_t Size);
  // Puts what was written so far on disk, so that Commit's own flush has only what came after
  // to write: a file written a slice at a time over many calls (a compaction in steps) then
  // costs each call its slice, and the last one no more. Raises EFCreateError.
  void Flush();
  // Flushes, closes and puts the file in place. With ReplaceExisting false an existing Target
  // is kept and EFCreateError raised. Raises EFCreateError on any failure; the temporary file
  // is then removed by the destructor. A failure of the last step (FlushFolder) comes after
  // the rename: Target already holds the new content, but its durability is not assured.
  void Commit(bool ReplaceExisting = true);

 private:
  struct Impl;
  void CommitUnnamed(bool ReplaceExisting);
  std::filesystem::path target_, temporary_;
  std::unique_ptr<Impl> impl_;
  bool committed_ = false;
};

// Makes files committed with FlushLater durable, bytes and names: Linux one syncfs of each
// file system they lie on (which reports every write-back error on it not yet seen); Windows
// FlushFileBuffers of each (the rename was written through). Raises EFCreateError ("Cannot
// flush file") naming the first that failed. Each flush passes the fault seam (Flush).
void FlushWritten(const std::vector<std::filesystem::path>& Files);

// Removes the temporary files that a TFileReplacement for Target left behind when its process
// ended before Commit or the destructor (a crash, a kill): entries of Target's folder named
// exactly "<Target's name>.<8 lower-case hex digits>.tmp", nothing else; folders are never
// removed. Call only while no other program can be writing Target (after taking the folder
// lock, instancelock.h), or its temporary file would go. Answers how many it removed; a folder
// that cannot be listed counts as holding none. Tries every match, and when one of them could
// not be removed, raises EFCreateError naming it once all were tried.
std::size_t RemoveStaleTemporaries(const std::filesystem::path& Target);

}  // namespace fp
