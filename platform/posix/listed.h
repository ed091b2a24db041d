#pragma once
// What a listing in progress saw of its current entry, for the exclusive open that follows it:
// the look the open would make first has just been made.

#include <sys/stat.h>

#include <memory>

#include "platform/folder.h"
#include "platform/posix/descriptor.h"

namespace fp {

// The entry's own lstat as FindFirst or FindNext made it for the entry now in Rec, or nullptr
// when there is none (no listing in progress, or the entry vanished before its look). Valid
// until the next FindNext or FindClose on Rec.
const struct stat* ListedStat(const TSearchRec& Rec);

// The folder the listing in Rec reads, open for calls relative to it (syscalls.h) by every file
// held from this listing, after the listing too: opened once a listing, on the first ask.
// nullptr when there is no listing in progress or no second descriptor could be had.
std::shared_ptr<const TDescriptor> ListedFolder(const TSearchRec& Rec);

}  // namespace fp
