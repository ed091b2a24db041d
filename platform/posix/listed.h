#pragma once
// What a listing in progress saw of its current entry, for the exclusive open that follows it:
// the look the open would make first has just been made.

#include <sys/stat.h>

#include "platform/folder.h"

// The entry's own lstat as FindFirst or FindNext made it for the entry now in Rec, or nullptr
// when there is none (no listing in progress, or the entry vanished before its look). Valid
// until the next FindNext or FindClose on Rec.
const struct stat* ListedStat(const TSearchRec& Rec);
