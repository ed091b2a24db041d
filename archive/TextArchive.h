#pragma once
// The text archive (its schema: ArchiveSchema.h): its preparation at start-up and the store of
// text files. Main thread only.
//
// The program stores through StoreTextFiles, from the worker's hand-off, with the files its
// release test left held. StoreTextFile is the store of one file by its name, as the system's
// description names it; the program itself never calls it.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "platform/dataset.h"
#include "platform/files.h"

namespace fp {

// Creates the dataset into HoldDataSet first (so that shutdown can release it even when a later
// step fails), sets FileName to AppDir / ArchiveFileName, and writes an empty archive when no
// file of that name exists; an existing one is neither read nor written.
void PrepareArchive(std::unique_ptr<TClientDataSet>& HoldDataSet,
                    const std::filesystem::path& AppDir);

// The files StoreTextFiles had to leave in the folder, each with why.
using TStoreFailures = std::vector<std::pair<std::filesystem::path, std::exception_ptr>>;

// Archives text files already held exclusively, as the release test leaves them, each named by
// its Path(): nobody can have taken one since. All share one commit to the archive: a burst of
// files then costs one durable write instead of one each. It takes them all; by the time it
// returns, or raises, each one is either deleted or let go (closed, left in the folder). Each
// is deleted only once its record is durably in the archive; should another program open it
// meanwhile (possible on Linux only), its record is stored but the file is kept, to be
// archived again by a later scan. Each file fails alone: one that cannot be read, that is
// larger than the archive takes, or whose key is in the archive under another exact name (where
// names differ in case), is left out and stays; it is in the answer with its error, and so is a
// stored file that another program opened. The files not named there were archived and deleted. An
// error of the archive itself (it cannot be opened or written) reaches the caller, and then every
// text file stays. No file stored means no write at all.
//
// With Pending, a file larger than StepSizes().Threshold handed alone is stored in steps
// instead, so that no store holds the main thread for long: the answer names it with a null
// error (still being stored), and ContinueStore writes the next step each time it is called.
// Meanwhile stores of other files go into the archive as usual; one whose files might not fit
// the room left before the stepped record finishes that record first. Pending is the
// caller's, the same for every call on one archive.
// The store in steps itself, its held file included, is the dataset's (TClientDataSet::
// Stepping); this keeps only the answer of one that ended during another store (finished
// first, or cut off by a failure there), which ContinueStore gives next.
struct TPendingStore {
  std::optional<TStoreFailures> Ended;
};
TStoreFailures StoreTextFiles(TClientDataSet& HoldDataSet,
                              std::vector<std::unique_ptr<TExclusiveFile>> TextFiles,
                              TPendingStore* Pending = nullptr);

// The next step of the store in steps that Pending holds: answers nullopt while it goes on,
// else its end as StoreTextFiles answers (the file archived and deleted, or left with why).
// The step that writes its last contents also commits it, under the key rules of that moment
// (on Linux another exact name may have taken its key meanwhile: it then fails alone). With
// Abandon it ends at once, uncommitted: its bytes are cut off durably, the file let go and
// left in the folder, and the answer is empty. Errors of the archive raise, as for
// StoreTextFiles, after the store in steps was ended.
std::optional<TStoreFailures> ContinueStore(TClientDataSet& HoldDataSet, TPendingStore& Pending,
                                            bool Abandon);

// Archives one text file and then deletes it, as StoreTextFiles does for a file it holds; the
// file is first opened exclusively here (EFOpenError, "Cannot open file ...", when it cannot
// be). Any error reaches the caller, the file's own included.
void StoreTextFile(TClientDataSet& HoldDataSet, const std::filesystem::path& FileName);

}  // namespace fp
