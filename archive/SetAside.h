#pragma once
// The text files an earlier run set aside to delete them ("<name>.txt.<8 hex>.del", Linux: see
// TExclusiveFile::DeleteAndClose) and never deleted, because it ended in between. Only names of
// that form are the program's (".txt" in any case; ".<8 hex>.del" alone for a name too long to
// keep): any other entry is the user's and is never touched. Main thread only, after the folder
// lock is taken and before the worker starts.

#include <exception>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "platform/dataset.h"

namespace fp {

// Each one whose bytes the archive holds under its name is removed; so is one that holds only
// what a power cut leaves of those bytes (empty, cut short, or zeros where blocks were lost): it
// was set aside after its record was durable, and its torn copy must never come back over that
// record. Any other gets its name back, so that it is collected again. One whose name is taken
// meanwhile (or was too long to keep) stays where it is and is in the answer with why; so is one
// that could not be removed. A refused archive holds nothing for sure: its leftovers get their
// names back. Reads the archive through HoldDataSet (after PrepareArchive) and writes nothing
// into it.
struct TSetAsideLeft {
  // Each one that stays, with why.
  std::vector<std::pair<std::filesystem::path, std::exception_ptr>> Each;
  // All of them in one report, nullptr when none stays: how many, of which kinds (text files,
  // symbolic links, other entries), why, and a few of their names.
  std::exception_ptr Report;
};
TSetAsideLeft SettleSetAsideFiles(TClientDataSet& HoldDataSet, const std::filesystem::path& AppDir);

// The same at run time. DeleteAndClose leaves a file under its aside name when another program
// opened it during the store and a new file took its name meanwhile (a shell's ">" does that).
// After every store, on the main thread, with what the store left in the folder (Left): the
// leftovers of the files it names as opened are settled as at start, and those that stay
// because their name is taken are tried again after every later store, so that one comes back
// once its name is free (the file under it collected) and is removed once the archive holds its
// bytes. Answers the reports to show: the leftovers that stay and were not reported yet, in one
// report. Raises nothing.
class TSetAsideFiles {
 public:
  explicit TSetAsideFiles(std::filesystem::path AppDir);
  std::vector<std::exception_ptr> AfterStore(
      TClientDataSet& HoldDataSet,
      const std::vector<std::pair<std::filesystem::path, std::exception_ptr>>& Left);

 private:
  const std::filesystem::path appDir_;
  std::set<std::filesystem::path> waiting_;   // leftovers that stayed
  std::set<std::filesystem::path> reported_;  // of those, the ones reported already
};

}  // namespace fp
