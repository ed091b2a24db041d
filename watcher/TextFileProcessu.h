#pragma once
// The folder watcher: the worker thread and the release test.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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
// every free match, and a held file never delays the end.
class TTextFileProcessor : public TThread {
 public:
  // Archives and deletes the files; answers one error per file it had to leave, and raises
  // when it could archive none of them.
  using TStore = std::function<std::vector<std::exception_ptr>(
      const std::vector<std::filesystem::path>& FileNames)>;

  // REQUIRES: StopEvent outlives the thread; Store may only be run on the main thread.
  TTextFileProcessor(bool CreateSuspended, std::filesystem::path Folder, TEvent& StopEvent,
                     TStore Store);

 protected:
  void Execute() override;

 private:
  // Lists the folder once and hands off every free match; answers whether any was held.
  bool Scan();
  void HandOff(std::vector<std::filesystem::path>& Batch);
  void Report(const std::exception_ptr& Error);

  const std::filesystem::path folder_;
  TEvent& stopEvent_;
  const TStore store_;
  std::string lastReport_;
};
