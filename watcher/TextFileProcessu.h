#pragma once
// The folder watcher: the worker thread and the release test.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/thread.h"

namespace fp {

// The release test: answers true while FileName is still in use (do not archive it yet), false
// once it is released. A file counts as in use when it cannot be opened for reading and
// writing with no sharing; a read-only file counts as in use for as long as it exists and is
// never touched. Otherwise the attributes are put into a known state first: archive, hidden and
// system are kept and every other mark an attribute write can change (not-content-indexed,
// temporary, offline, ...) is cleared. Reports no errors. Worker thread only; keeps no state.
bool IsFileInUse(const std::filesystem::path& FileName);

// The same test, keeping what it opened: the file held exclusively once it is released, or
// nullptr while it is in use (and for a read-only entry that is no file, which has nothing to
// hold). Nobody else can take the file between this test and whatever the caller does with it;
// the caller lets it go by destroying it or by DeleteAndClose. Worker thread only.
std::unique_ptr<TExclusiveFile> HoldIfFree(const std::filesystem::path& FileName);
// The same test for the entry a listing in progress has just described in Listed: its
// attributes and what it saw of the file stand for the test's own looks, and the file held is
// the one listed (another one that took the name since counts as in use until the next scan).
std::unique_ptr<TExclusiveFile> HoldIfFree(const std::filesystem::path& FileName,
                                           const TSearchRec& Listed);

// Whether the release test writes the attributes of a file whose attributes read as
// Attributes: only when a mark that the reset clears is set, and never when they could not be
// read (INVALID_FILE_ATTRIBUTES), since a file that cannot be looked at cannot be put right.
bool AttributesNeedReset(std::uint32_t Attributes);

// What a listing showed of an entry, to tell whether it changed since (TextFileProcessu.cpp).
struct TEntrySignature;
class TRetrySchedule;
struct TEntryFacts;
enum class TEntryStep;

// What a store answers: each file it had to leave in the folder, with why. A file not named
// was archived and deleted, or is gone.
using TFileErrors = std::vector<std::pair<std::filesystem::path, std::exception_ptr>>;

// The folder watcher. Created on the main thread and started there; its body runs on a thread
// of its own and touches only the folder (the listing and the release test). The matches that
// are free are held from their release test on and handed to the main thread, in listing order
// and a batch at a time, which runs Store on them while the worker waits.
//
// It sleeps until a file name changes in Folder or StopEvent is signalled. A match still held
// by its writer is left for now and looked at again when its writer closes it (Linux: the
// watch reports the close) or else by scans it schedules itself, sooner at first and then less
// often, so that it is collected soon after its writer lets go even if no other name changes;
// with nothing held and nothing to retry it waits without a time limit.
//
// It remembers every entry it could not collect, by its size, time, identity and attributes:
// one that cannot be collected at all (a folder, a link, a pipe, a read-only file) is not
// touched again until the entry changes; one that failed, one archived but not deleted, and
// the whole store after an error of the archive, are tried again with back-off (TBackOff), by
// time and never earlier for a name change, since a failed try itself changes names. Where the
// watch reports changes in place (Linux), a remembered entry rewritten or given other
// attributes is looked at again at once, with no name change. Each
// distinct problem (which entry or the archive, and what kind) is reported once until it clears
// (the entry is collected, vanishes or changes, the store works) and again if it comes back.
// An error of the watch or the wait is reported the same way and the watch is set up again
// with back-off. Termination is looked at after every wake and during every pause, never inside
// a scan: a scan under way hands off every free match, and a held file never delays the end.
class TTextFileProcessor : public TThread {
 public:
  // Archives and deletes the held files (each named by its Path()); answers, for each file it
  // had to leave in the folder, why. Raises for an error of the archive itself, which leaves
  // every file in place. It may take the files out of Files; those it leaves there are
  // released by the worker once it returns.
  using THeldFiles = std::vector<std::unique_ptr<TExclusiveFile>>;
  using TStore = std::function<TFileErrors(THeldFiles& Files)>;
  // A store may leave one file of its hand-off still being stored: it names it with a null
  // error, and keeps it held. The worker then calls Continue through hand-offs, again and
  // again, each call writing one bounded step: it answers nullopt while the file is still being
  // stored, else that file's end as Store answers (archived and deleted, or left with why), and
  // raises for an error of the archive. Between steps the worker looks at its watch without
  // waiting and, when something changed, scans and hands off the free files as usual (never
  // the one being stored, which our own store holds, nor another large one) before the next
  // step. On termination it calls Continue with Abandon: the store ends at once, uncommitted,
  // and the file stays in the folder.
  using TContinue = std::function<std::optional<TFileErrors>(bool Abandon)>;

  // Files handed off together share one rewrite of the archive, which is what a burst costs,
  // so a scan hands off as many at once as may be open together: each stays open from its
  // release test until it is deleted. The default is half the process's open-file limit less room
  // for everything else, and never more than MaxBatch, past which a rewrite costs about the same
  // per file.
  static constexpr std::size_t MaxBatch = 4096;
  static std::size_t DefaultBatchLimit();
  // A store is bounded in bytes as well, so that it commits in well under a second: a hand-off
  // holds at most MaxBatchBytes of text, and a larger file is handed off alone, after the
  // scan's other files, so that it never holds them back. The first hand-off after the start
  // holds at most FirstBatch files and each later one twice as many as the last, up to the
  // limit, so that a start always commits something soon, even one killed again at once.
  static constexpr std::uint64_t MaxBatchBytes = 64ull << 20;
  static constexpr std::size_t FirstBatch = 64;
  // The disk is never filled: a file is not started when storing it would leave less free
  // space on the folder's file system than the smaller of MaxReserve and ReservePercent of the
  // whole, counting what every store admitted and not yet ended still has to write (a store in
  // steps: TDiskSpace::Promised; the files handed off before it in the scan). It stays and is
  // tried again with back-off until there is room; one report covers every file that waits
  // for room, with those figures, made once while any waits. A large file is weighed at its
  // turn, after the scan's other files. The smaller, so that a small file system (a 2 GiB one
  // would otherwise have to keep half of itself free) still takes files at all.
  // The archive's compaction keeps the same reserve (DiskReserveOf).
  static constexpr std::uint64_t MaxReserve = DiskReserveMax;
  static constexpr std::uint64_t ReservePercent = DiskReservePercent;
  static std::uint64_t ReserveOf(const TDiskSpace& Space) { return DiskReserveOf(Space); }
  // How much room the folder's file system has; nothing when it cannot be told (then no file
  // is held back for want of room).
  using TSpaceQuery = std::function<std::optional<TDiskSpace>()>;

  // Created suspended; Start lets it run. BatchLimit: the most files of one hand-off. Space:
  // the room on the disk (tests); by default that of Folder's file system. Continue: the steps
  // of a store that left a file pending; without it, no store may.
  // REQUIRES: StopEvent outlives the thread; Store and Continue may only be run on the main
  // thread; BatchLimit > 0.
  TTextFileProcessor(std::filesystem::path Folder, TEvent& StopEvent, TStore Store,
                     std::size_t BatchLimit = DefaultBatchLimit(), TSpaceQuery Space = {},
                     TContinue Continue = {});
  ~TTextFileProcessor() override;

  // The program's own files in Folder (the archive). An entry that is one of them under another
  // name (a hard link named like a text file) is never held or stored: a hold on it would make
  // the program's own open of that file fail. It stays, is reported once as what it is, and
  // collection goes on. Before Start.
  void LeaveAlone(std::vector<std::filesystem::path> OwnFiles) { ownFiles_ = std::move(OwnFiles); }

  // How many listings of the folder it has made so far. Any thread; for tests.
  std::size_t Scans() const { return scans_.load(); }
  // How many times a signal of StopEvent with no termination requested woke it and it went
  // back to its wait without a listing. The wait answers the lowest signalled handle and the
  // watch comes first, so each such wake also proves that the watch was not signalled when it
  // looked. Any thread; for tests.
  std::size_t IgnoredWakes() const { return ignoredWakes_.load(); }

 protected:
  void Execute() override;

 private:
  struct TMemory;
  struct TScan;
  struct TPass;
  struct TListed;
  // The watch and the wait loop, until termination; raises when the watch fails. Scans at once
  // when ScanFirst (after a lost watch, changes may have gone unseen).
  void Collect(bool ScanFirst);
  // The steps of the loop: how long the wait may last (none: no limit), and the scan a wake
  // brings, with the watches re-armed around it; answers the earliest retry that waits.
  std::optional<std::chrono::milliseconds> PauseOf(
      const TRetrySchedule& Retry, std::optional<std::chrono::steady_clock::time_point> NextDue,
      std::chrono::steady_clock::time_point ScannedAt) const;
  std::optional<std::chrono::steady_clock::time_point> ScanAndWatch(
      TChangeNotification& Watch, TRetrySchedule& Retry, std::optional<std::size_t> Woken);
  // Lists the folder once and hands off every free match that is not waiting for a retry. A
  // match held at its last test is tested again only once due: Watch (when given) answers
  // whether its close is still awaited; until then it costs the scan nothing beyond its name.
  void Scan(TScan& Result, const TChangeNotification* Watch = nullptr);
  // The steps of a scan. What the listing may leave undescribed: the held matches whose close
  // Watch still awaits.
  decltype(TSearchRec::Known) LeftToItsClose(const TChangeNotification& Watch);
  // One entry of the listing: weighed, then left, noted or tested and added to the batch.
  void LookAt(TPass& Pass, const TSearchRec& sr);
  TEntryFacts FactsOf(const TPass& Pass, const TSearchRec& sr, TListed& Entry);
  // Takes every step but the test; answers whether the entry is to be tested.
  bool TakeStep(TEntryStep Step, TPass& Pass, TListed& Entry);
  void LeaveUndeleted(TListed& Entry, std::chrono::steady_clock::time_point Now, TScan& Result);
  void Refuse(const TListed& Entry);
  void AddToBatch(TPass& Pass, const TSearchRec& sr, const TListed& Entry);
  void HandOffBatch(TPass& Pass);
  // The large files, each alone, after the others.
  void StoreLarge(TPass& Pass);
  // The listing's end: what vanished is forgotten, the room reported, a failed listing retried.
  void EndScan(TPass& Pass, int Answer);
  void HandOff(THeldFiles& Batch, TScan& Result);
  // What a store answered for the files Names (each with its listing's signature), or the
  // error of the archive it raised.
  void TakeAnswer(const std::vector<std::filesystem::path::string_type>& Names,
                  const std::vector<TEntrySignature>& Signatures, const TFileErrors& Errors,
                  const std::exception_ptr& StoreError, TScan& Result);
  // The steps of an answer: whether the archive took the batch (its error reported and backed
  // off from when not), then each file archived or left in the folder.
  bool ArchiveWritten(const std::exception_ptr& StoreError,
                      std::chrono::steady_clock::time_point Now, TScan& Result);
  void NoteArchived(const std::filesystem::path::string_type& Name,
                    const TEntrySignature& Signature, std::chrono::steady_clock::time_point Now,
                    TScan& Result);
  // Error: why the store left the file, or none while it is stored in steps.
  void NoteLeft(const std::filesystem::path::string_type& Name, const TEntrySignature& Signature,
                const std::exception_ptr& Error, std::chrono::steady_clock::time_point Now,
                TScan& Result);
  // The next step of the pending store, or its end with Abandon; answers whether it is over.
  bool StepPending(bool Abandon);
  // Runs the release test (on what Listed, the listing at the entry, saw of it, when given); a
  // free file joins Batch, with Signature, what the listing showed of it; a held one is noted
  // in Result.
  bool HoldForStore(const std::filesystem::path& FileName, const TEntrySignature& Signature,
                    THeldFiles& Batch, TScan& Result, const TSearchRec* Listed = nullptr);
  // Leaves a file (Signature: as listed) that would leave too little room, to be tried again
  // with back-off; Ahead: what the files this scan admitted before it take.
  void WaitForRoom(const std::filesystem::path& FileName, const TEntrySignature& Signature,
                   const TDiskSpace& Space, std::uint64_t Ahead,
                   std::chrono::steady_clock::time_point Now, TScan& Result);
  // Leaves an entry that is the program's own file Own under the name FileName.
  void LeaveOwnFile(const std::filesystem::path& FileName, const TEntrySignature& Signature,
                    const std::filesystem::path& Own);
  // One report for every file that waits for room (Space: the room as this scan saw it), shown
  // once while any waits, and cleared once none does.
  void ReportRoom(const std::optional<TDiskSpace>& Space);
  // Shows Text once for Key until Clear(Key).
  void ReportOnce(const std::string& Key, const std::string& Text, const std::exception_ptr& Error);
  void ShowReports();

  const std::filesystem::path folder_;
  TEvent& stopEvent_;
  const TStore store_;
  const std::size_t batchLimit_;
  const TSpaceQuery space_;
  const TContinue continue_;
  std::vector<std::filesystem::path> ownFiles_;
  struct TPending;
  std::unique_ptr<TPending> pending_;  // worker thread only: the file a store left pending
  std::size_t handOffLimit_;           // worker thread only: the most files of the next hand-off
  std::unique_ptr<TMemory> memory_;    // worker thread only
  std::atomic<std::size_t> scans_{0};
  std::atomic<std::size_t> ignoredWakes_{0};
};

}  // namespace fp
