#pragma once
// The folder watch and the directory listing. Used by the worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/diskspace.h"
#include "platform/thread.h"

namespace fp {

// How far the closes of the entries named to TChangeNotification::WatchCloses are watched.
enum class TCloseWatch {
  None,      // not for every one (Windows, or the system refused): look again on a schedule
  Fresh,     // for every one, but some only from now: a close made before went unseen
  Standing,  // for every one, each since before the last Rearm: a close will signal
};

// Becomes signalled when a file name in Folder itself changes: a file created, deleted or
// renamed, or moved in or out. On Linux a folder's name changing here signals too (Windows
// watches those separately), and so does a lost-events overflow; both only cost a rescan.
// Rewriting a file in place and changes inside subfolders do not signal it. Waiting does not
// clear it; Rearm does, and a change made after Rearm signals it again. A change made between
// the signal and Rearm may be lost (Linux, Wine), so re-arm before looking at the folder.
// One thread at a time; the handle may be waited on from any thread.
class TChangeNotification : public TWaitable {
 public:
  explicit TChangeNotification(const std::filesystem::path& Folder);  // raises EOSError
  ~TChangeNotification() override;
  TChangeNotification(const TChangeNotification&) = delete;
  TChangeNotification& operator=(const TChangeNotification&) = delete;

  // Clears the signal. Answers false when it could not (the system refused; the signal then
  // stays) or when the watch is lost (its folder deleted or unmounted: it would never signal
  // again); either way the caller should set up a new one.
  bool Rearm();
  TNativeHandle Handle() const override;

  // The entries of the folder (full paths; usually the ones still held by their writers)
  // whose closes signal Closes(), replacing those named before; none: no close is watched.
  // Linux: each file is watched itself, so an open through any of its names counts. Closes()
  // then signals once some entry has been closed more often than opened since the last Rearm
  // (a program that had it open at that time let go), or events were lost; opens and closes
  // that pair up, such as the release test's own, cancel out and never signal, and nothing
  // another entry does signals. Rearm clears it. Windows has no close event: answers None and
  // Closes() never signals.
  // Unchanged: names (in the folder) of entries named here before that the caller did not
  // test again since, each still the same file behind its name; their watch stays as it
  // stands, with nothing looked at, and they count as named again.
  TCloseWatch WatchCloses(const std::vector<std::filesystem::path>& Entries,
                          const std::vector<std::filesystem::path::string_type>& Unchanged = {});
  const TWaitable& Closes() const;
  // Whether the entry Name (in the folder), named to WatchCloses last time, need not be tested
  // again: its close is watched as it stands (a descriptor kept, the watch renewed before the
  // last Rearm), nothing closed it since it was last named, and no events were lost, so that
  // its next close will signal Closes(). Windows: never.
  bool CloseAwaited(const std::filesystem::path::string_type& Name) const;

  // The entries of the folder (full paths; usually the ones the worker could not collect yet)
  // whose changes in place signal this watch as a name change does, replacing those named
  // before. Linux: a write, a close after writing or an attribute change of the entry itself
  // signals, whoever makes it (the caller's own opens for writing included). Answers whether
  // every one is watched; Windows has no such watch of single files and answers false, and
  // what is not watched is looked at again on a schedule of the caller's.
  bool WatchChanges(const std::vector<std::filesystem::path>& Entries);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// TDiskSpace, DiskSpaceOf and the reserve: platform/diskspace.h.

constexpr int faAnyFile = 0x1FF;

// What an entry itself is, its name not followed: Other is a pipe, socket or device.
enum class TEntryType { File, Folder, Link, Other };

// One entry of a listing in progress.
struct TSearchRec {
  std::filesystem::path Name;  // the entry's long name, without folder
  std::uint32_t Attr = 0;      // Windows attribute bits
  std::uint64_t Size = 0;
  // The entry's last write time in the system's own unit (Linux: nanoseconds since 1970;
  // Windows: 100 ns since 1601) and a number standing for the file behind the name (Linux: its
  // inode and device; Windows: its creation time, as the listing gives no file number). Only
  // for telling whether an entry changed between two listings.
  std::int64_t Time = 0;
  std::uint64_t Identity = 0;
  TEntryType Type = TEntryType::File;
  // False for an entry the listing left undescribed: Known, when set before FindFirst, named
  // an identity for its name, and the listing itself shows that identity behind the name. Only
  // Name and Identity are set then. Known is asked only where the description costs calls of
  // its own (Linux), so that an entry the caller knows unchanged costs the listing nothing
  // beyond its name.
  bool Described = true;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path::string_type& Name)> Known;

  TSearchRec();
  ~TSearchRec();
  TSearchRec(const TSearchRec&) = delete;
  TSearchRec& operator=(const TSearchRec&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Lists Pattern (a folder followed by a name pattern where * is any run of characters and ?
// one character), matching the long name only, ASCII case-insensitively, in the order the file
// system gives; "." and ".." are never listed. Normal files are always listed; hidden, system
// and directory entries only when their bit is in Attr (faAnyFile: every kind). Each answers 0
// with the entry in Rec, or the system's non-zero error code when there is none (more), the
// folder included. FindClose ends the listing; it may be called again, and after a failed
// FindFirst; FindFirst on a record in use closes its listing first. One thread at a time per
// record; another thread may read Rec's fields while the owner waits for it.
int FindFirst(const std::filesystem::path& Pattern, int Attr, TSearchRec& Rec);
// Whether an answer of FindFirst or FindNext means that the listing is complete (no entry, or
// no more), rather than that it failed part-way.
bool ListingComplete(int Result);
int FindNext(TSearchRec& Rec);

// The number a listing gives as TSearchRec::Identity for the entry Path (a link not followed),
// or nothing when it cannot be looked at. Any thread.
std::optional<std::uint64_t> EntryIdentity(const std::filesystem::path& Path);
// Whether A and B name one file (hard links of it), links not followed; false when either
// cannot be looked at. On Windows it opens both (for their attributes only, which no share
// mode refuses), so it is for entries whose identities matched already. Any thread.
bool SameFile(const std::filesystem::path& A, const std::filesystem::path& B);
void FindClose(TSearchRec& Rec);

}  // namespace fp
