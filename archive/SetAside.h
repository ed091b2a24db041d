#pragma once
// The text files an earlier run set aside to delete them ("<name>.<8 hex>.del", Linux: see
// TExclusiveFile::DeleteAndClose) and never deleted, because it ended in between. Main thread
// only, after the folder lock is taken and before the worker starts.

#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/dataset.h"

// Each one whose bytes the archive holds under its name is removed; any other gets its name back,
// so that it is collected again. One whose name is taken meanwhile (or was too long to keep)
// stays where it is and is in the answer with why; so is one that could not be removed. A
// refused archive holds nothing for sure: its leftovers get their names back. Reads the archive
// through HoldDataSet (after PrepareArchive) and writes nothing into it.
std::vector<std::pair<std::filesystem::path, std::exception_ptr>> SettleSetAsideFiles(
    TClientDataSet& HoldDataSet, const std::filesystem::path& AppDir);
