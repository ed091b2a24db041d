#pragma once
// The text archive (its schema: ArchiveSchema.h): its preparation at start-up and the store of
// text files. Main thread only.
//
// Of the three store entry points the program calls one: StoreTextFiles of held files, from
// the worker's hand-off, with the files its release test left held. StoreTextFile and
// StoreTextFiles of names open the files themselves, which the program never does; they serve
// the benchmarks and tests.

#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "ArchiveSchema.h"
#include "dataset.h"
#include "files.h"

// Creates the dataset into HoldDataSet first (so that shutdown can release it even when a later
// step fails), sets FileName to AppDir / ArchiveFileName, and writes an empty archive when no
// file of that name exists; an existing one is neither read nor written.
void PrepareArchive(std::unique_ptr<TClientDataSet>& HoldDataSet,
                    const std::filesystem::path& AppDir);

// Archives one text file and then deletes it; errors reach the caller. The file is held open
// exclusively from the read of its bytes until its deletion, which follows only once its record
// is durably in the archive. Should another program open it meanwhile (possible on Linux
// only), its record is stored but the file is kept, to be archived again by a later scan.
void StoreTextFile(TClientDataSet& HoldDataSet, const std::filesystem::path& FileName);

// The files StoreTextFiles had to leave in the folder, each with why.
using TStoreFailures = std::vector<std::pair<std::filesystem::path, std::exception_ptr>>;

// The same for several text files at once, with one commit to the archive: a burst of files
// then costs one durable write instead of one each. Each file fails alone: one that cannot be
// opened or read (held by another program, gone, a folder, no access), or whose key is in the
// archive under another exact name (where names differ in case), is left out and stays; it is
// in the answer with its error. The files not named there were archived and deleted. An error
// of the archive itself (it cannot be opened or written) reaches the caller, and then every
// text file stays. No file stored means no write at all.
TStoreFailures StoreTextFiles(TClientDataSet& HoldDataSet,
                              const std::vector<std::filesystem::path>& FileNames);

// The same for files already held exclusively, as the release test leaves them, each named by
// its Path(): nobody can have taken one since. It takes them all; by the time it returns, or
// raises, each one is either deleted or let go (closed, left in the folder).
TStoreFailures StoreTextFiles(TClientDataSet& HoldDataSet,
                              std::vector<std::unique_ptr<TExclusiveFile>> TextFiles);
