#pragma once
// The folder watch and the directory listing. Used by the worker thread.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "thread.h"

// Becomes signalled when a file name in Folder itself changes: a file or folder created,
// deleted or renamed (on Linux also moved in or out; a lost-events overflow counts too).
// Rewriting a file in place and changes inside subfolders do not signal it. Waiting does not
// clear it; Rearm does, and a change made after Rearm signals it again.
class TChangeNotification : public TWaitable {
 public:
  explicit TChangeNotification(const std::filesystem::path& Folder);  // raises EOSError
  ~TChangeNotification() override;
  TChangeNotification(const TChangeNotification&) = delete;
  TChangeNotification& operator=(const TChangeNotification&) = delete;

  // Clears the signal; results are ignored as the caller rescans anyway.
  void Rearm();
  TNativeHandle Handle() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

constexpr int faAnyFile = 0x1FF;

// One entry of a listing in progress.
struct TSearchRec {
  std::filesystem::path Name;  // the entry's long name, without folder
  std::uint32_t Attr = 0;      // Windows attribute bits
  std::uint64_t Size = 0;

  TSearchRec();
  ~TSearchRec();
  TSearchRec(const TSearchRec&) = delete;
  TSearchRec& operator=(const TSearchRec&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Lists Pattern (a folder followed by a name pattern with * and ?), matching the long name
// only, ASCII case-insensitively, every kind of entry included. Each answers 0 with the entry
// in Rec, or non-zero when there is none (more). FindClose ends the listing.
int FindFirst(const std::filesystem::path& Pattern, int Attr, TSearchRec& Rec);
int FindNext(TSearchRec& Rec);
void FindClose(TSearchRec& Rec);
