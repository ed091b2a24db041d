#pragma once
// The folder watcher: the worker thread and the release test.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "thread.h"

// The release test: answers true while FileName is still in use (do not archive it yet), false
// once it is released. A file counts as in use when it cannot be opened for reading and
// writing with no sharing; a read-only file counts as in use for as long as it exists and is
// never touched. Otherwise the attributes are put into a known state first: archive, hidden and
// system are kept and every other mark an attribute write can change (not-content-indexed,
// temporary, offline, ...) is cleared. Reports no errors. Worker thread only; keeps no state.
bool IsFileInUse(const std::filesystem::path& FileName);

// Whether the release test writes the attributes of a file whose attributes read as
// Attributes: only when a mark that the reset clears is set, and never when they could not be
// read (INVALID_FILE_ATTRIBUTES), since a file that cannot be looked at cannot be put right.
bool AttributesNeedReset(std::uint32_t Attributes);

// The folder watcher. Created on the main thread and started there; its body runs on a thread
// of its own and touches only the folder (the listing and the release test). The matches that
// are free are handed to the main thread, in listing order and a batch at a time, which runs
// Store on them while the worker waits.
//
// It sleeps until a file name changes in Folder or StopEvent is signalled. A match still held
// by its writer is left for now and looked at again by scans it schedules itself, sooner at
// first and then less often, so that it is collected soon after its writer lets go even if no
// other name changes; with nothing held it waits without a time limit. An error from a store
// leaves that file where it is, is reported (not twice in a row), and the worker goes on.
// Termination is looked at after every wake, never inside a scan: a scan under way hands off
// every free match, and a held file never delays the end. An error that ends the body (the
// watch cannot be made, or the wait fails) is reported the same way before the thread ends,
// and FatalException keeps it.
class TTextFileProcessor : public TThread {
 public:
  // Archives and deletes the files; answers one error per file it had to leave (the others
  // are archived and gone), and raises only for an error of the archive itself, which leaves
  // every file in place.
  using TStore = std::function<std::vector<std::exception_ptr>(
      const std::vector<std::filesystem::path>& FileNames)>;

  // Files handed off together share one rewrite of the archive, which is what a burst costs.
  // Each stays open until it is deleted, so a batch is kept well below descriptor limits.
  static constexpr std::size_t BatchSize = 64;

  // Created suspended; Start lets it run.
  // REQUIRES: StopEvent outlives the thread; Store may only be run on the main thread.
  TTextFileProcessor(std::filesystem::path Folder, TEvent& StopEvent, TStore Store);

 protected:
  void Execute() override;

 private:
  // The watch and the wait loop; Execute reports what escapes it.
  void Collect();
  // Lists the folder once and hands off every free match; answers whether any was held.
  bool Scan();
  void HandOff(std::vector<std::filesystem::path>& Batch);
  void Report(const std::exception_ptr& Error);

  const std::filesystem::path folder_;
  TEvent& stopEvent_;
  const TStore store_;
  std::string lastReport_;
};
