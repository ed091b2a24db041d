#pragma once
// The text archive "HoldText.cds": its preparation at start-up and the store of one text
// file. Main thread only.

#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "dataset.h"

// The declared size of the key field "Filename": room for the longest path either system can
// name (32767 UTF-16 units on Windows, three bytes each at most in UTF-8), so a key is never
// cut and two paths never meet in one record.
constexpr int KeyFieldSize = 3 * 32768;

// Creates the dataset into HoldDataSet first (so that shutdown can release it even when a later
// step fails), sets FileName to AppDir / "HoldText.cds", and writes an empty archive when no
// file of that name exists; an existing one is neither read nor written.
void PrepareArchive(std::unique_ptr<TClientDataSet>& HoldDataSet,
                    const std::filesystem::path& AppDir);

// The archive key of a path: its bytes (UTF-8 on Windows, the path's own bytes on Linux) with
// the ASCII letters a-z turned into A-Z and nothing else changed.
std::string ArchiveKey(const std::filesystem::path& FileName);

// Archives one text file and then deletes it; errors reach the caller. The file is held open
// exclusively from the read of its bytes until its deletion, which follows only once the new
// archive is durably in place. Should another program open it meanwhile (possible on Linux
// only), its record is stored but the file is kept, to be archived again by a later scan.
void StoreTextFile(TClientDataSet& HoldDataSet, const std::filesystem::path& FileName);

// The same for several text files at once, with one rewrite of the archive: a burst of files
// then costs one durable write instead of one each. A file that cannot be opened (held by
// another program, gone, a folder, no access) is left out and stays; its error is in the
// answer, one per such file. An error of the archive itself (it cannot be opened or written
// back) reaches the caller, and then every text file stays.
std::vector<std::exception_ptr> StoreTextFiles(TClientDataSet& HoldDataSet,
                                               const std::vector<std::filesystem::path>& FileNames);
