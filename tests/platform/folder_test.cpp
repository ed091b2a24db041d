// Folder watch and listing tests.

#include "platform/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "tests/support/support.h"

namespace fp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Long enough for a loaded machine to deliver a signal; used only where one is expected.
constexpr auto SignalLimit = 20s;
// Used only to assert that no signal came; a late one would make such a test pass wrongly,
// never fail wrongly.
constexpr auto QuietSpell = 500ms;

// WaitForAny answers the index of the signalled waitable, or no value once Limit has passed. With
// one entry in the list the index says nothing more, so only its presence is kept. A Limit of 0ms
// makes this a look at the present state.
bool Signalled(const TWaitable& Watch, std::chrono::milliseconds Limit) {
  return WaitForAny({&Watch}, Limit).has_value();
}

// --- The change notification ----------------------------------------------------------------

struct TNameChangeCase {
  // Goes to SCOPED_TRACE, so a failed check names the row it came from.
  const char* What;
  // Both get the watched folder and a sibling outside it. Prepare runs before the watch exists.
  std::function<void(const fs::path&, const fs::path&)> Prepare, Change;
  // Picks the check as well as the answer: true waits up to SignalLimit and ends at the first
  // signal, false always sits out the whole QuietSpell.
  bool Signals;
};

// Every row gets its own temporary folder and its own watch, so a signal cannot carry over from
// one row to the next. All eight rows sit out one QuietSpell before their change and the three
// quiet rows a second one, so a passing run waits at least 11 x 500ms = 5.5s.
TEST(ChangeNotification, SignalsNameChangesInTheFolderOnly) {
  const std::vector<TNameChangeCase> Cases = {
      {"create a file", [](auto&, auto&) {},
       [](auto& In, auto&) { WriteFileContent(In / "new.txt", "x"); }, true},
      {"delete a file", [](auto& In, auto&) { WriteFileContent(In / "old.txt", "x"); },
       [](auto& In, auto&) { fs::remove(In / "old.txt"); }, true},
      {"rename within the folder", [](auto& In, auto&) { WriteFileContent(In / "a.txt", "x"); },
       [](auto& In, auto&) { fs::rename(In / "a.txt", In / "b.txt"); }, true},
      {"move a file in", [](auto&, auto& Out) { WriteFileContent(Out / "in.txt", "x"); },
       [](auto& In, auto& Out) { fs::rename(Out / "in.txt", In / "in.txt"); }, true},
      {"move a file out", [](auto& In, auto&) { WriteFileContent(In / "out.txt", "x"); },
       [](auto& In, auto& Out) { fs::rename(In / "out.txt", Out / "out.txt"); }, true},
      {"rewrite a file in place", [](auto& In, auto&) { WriteFileContent(In / "keep.txt", "old"); },
       [](auto& In, auto&) { WriteFileContent(In / "keep.txt", "new and longer"); }, false},
      {"create a file in a subfolder", [](auto& In, auto&) { fs::create_directory(In / "sub"); },
       [](auto& In, auto&) { WriteFileContent(In / "sub" / "inner.txt", "x"); }, false},
      {"rename and delete in a subfolder",
       [](auto& In, auto&) {
         // Made before the watch exists, because creating "sub" is itself a name change in the
         // watched folder and would signal.
         fs::create_directory(In / "sub");
         WriteFileContent(In / "sub" / "inner.txt", "x");
       },
       [](auto& In, auto&) {
         // Both steps change names inside "sub" only; the list of names in the watched folder
         // stays as it was.
         fs::rename(In / "sub" / "inner.txt", In / "sub" / "other.txt");
         fs::remove(In / "sub" / "other.txt");
       },
       false},
  };
  for (const TNameChangeCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TTempDir Temp("folder");
    // Both folders lie under one temporary folder, so fs::rename can move files between them; it
    // fails across file systems.
    const fs::path In = Temp.Path() / "watched", Out = Temp.Path() / "outside";
    fs::create_directory(In);
    fs::create_directory(Out);
    Case.Prepare(In, Out);
    TChangeNotification Watch(In);
    // Shows that what Prepare did is not reported, so a later signal can be put down to Change. A
    // failure here leaves the whole test, not just this row.
    ASSERT_FALSE(Signalled(Watch, QuietSpell)) << "signalled before any change";
    Case.Change(In, Out);
    if (Case.Signals)
      EXPECT_TRUE(Signalled(Watch, SignalLimit));
    else
      EXPECT_FALSE(Signalled(Watch, QuietSpell));
  }
}

// The signal is a state and not a pulse: it outlasts any number of waits, and Rearm alone takes it
// back. Code that waits on the watch must therefore call Rearm before it waits for the next
// change.
TEST(ChangeNotification, StaysSignalledUntilRearmedAndSignalsAgainAfter) {
  TTempDir Temp("folder");
  TChangeNotification Watch(Temp.Path());
  WriteFileContent(Temp.Path() / "first.txt", "x");
  ASSERT_TRUE(Signalled(Watch, SignalLimit));
  EXPECT_TRUE(Signalled(Watch, SignalLimit)) << "a wait must not clear the signal";

  Watch.Rearm();
  EXPECT_FALSE(Signalled(Watch, QuietSpell)) << "Rearm must clear the signal";

  // Another kind of change than the first, on a file that existed when Rearm was called.
  fs::remove(Temp.Path() / "first.txt");
  EXPECT_TRUE(Signalled(Watch, SignalLimit)) << "a change after Rearm must signal again";
}

// The answer is a position in the list, so the order of the list is the priority. First only the
// event at index 1 is signalled, then both are and index 0 must win.
TEST(ChangeNotification, WaitsBesideAnEventAndTheLowestSignalledWins) {
  TTempDir Temp("folder");
  TChangeNotification Watch(Temp.Path());
  TEvent Stop;
  Stop.SetEvent();
  EXPECT_EQ(WaitForAny({&Watch, &Stop}, SignalLimit), 1u);

  WriteFileContent(Temp.Path() / "new.txt", "x");
  // Waits for the watch alone first. Without this the file's signal might still be on its way when
  // both are waited on, and the answer would be 1.
  ASSERT_TRUE(Signalled(Watch, SignalLimit));
  // Set again so that the event is signalled now, whatever the first wait did to it.
  Stop.SetEvent();
  EXPECT_EQ(WaitForAny({&Watch, &Stop}, SignalLimit), 0u);
  // A wait may use up only the signal it reports; an event passed over in favour of a lower index
  // must still be there for the next wait.
  EXPECT_TRUE(Stop.WaitFor(0ms)) << "the event lost its signal to the watch";
}

// Where the platform watches no closes (Windows), Closes() must never signal at all.
bool SkipWithoutCloses(TChangeNotification& Watch, const fs::path& File) {
  // On a platform that reports closes this returns with File already being watched, and the
  // callers build on that: they do not start the watch themselves.
  if (Watch.WatchCloses({File}) != TCloseWatch::None) return false;
  // The unnamed stream is destroyed at the end of the statement, so this one line opens, writes
  // and closes the file.
  std::ofstream(File, std::ios::app) << "x";
  EXPECT_FALSE(Signalled(Watch.Closes(), QuietSpell)) << "a platform without close events";
  return true;
}

// One step of a table, shared by two tests. It carries no expected result: one test expects
// silence after every row, the other a signal after every row.
struct TCloseCase {
  const char* What;
  // Gets the watched folder and the one file in it that is watched by name.
  std::function<void(const fs::path& Folder, const fs::path& Held)> Act;
};

// The held file is open in a writer from before the watch; only that writer letting go, and
// nothing else done to it or to another entry, signals Closes().
TEST(ChangeNotification, ClosesSignalsOnlyWhenAWatchedFileIsLetGo) {
  TTempDir Temp("folder");
  const fs::path Held = Temp.Path() / "held.txt", Other = Temp.Path() / "other.txt";
  WriteFileContent(Held, "held");
  WriteFileContent(Other, "other");
  // Held through a pointer so that the test can choose the moment of the close with reset().
  auto Writer = std::make_unique<std::ofstream>(Held, std::ios::app);
  TChangeNotification Watch(Temp.Path());
  if (SkipWithoutCloses(Watch, Held)) GTEST_SKIP() << "this platform reports no closes";
  // The call in SkipWithoutCloses was the first for this file. Asking again for the same file
  // answers Standing, meaning that the watch has run on without a gap.
  EXPECT_EQ(Watch.WatchCloses({Held}), TCloseWatch::Standing) << "watched since before";
  const TCloseCase Quiet[] = {
      {"nothing happens", [](auto&, auto&) {}},
      {"the release test opens and closes it",
       [](auto&, auto& File) {
         // TryOpen gives null while Writer has the file open. The attempt itself must not be taken
         // for the writer letting go.
         EXPECT_EQ(TExclusiveFile::TryOpen(File), nullptr) << "it is held";
       }},
      {"someone reads it and lets go", [](auto&, auto& File) { std::ifstream(File).get(); }},
      {"another entry is rewritten in place",
       [](auto& Folder, auto&) { WriteFileContent(Folder / "other.txt", "rewritten"); }},
  };
  // There is no Rearm between the rows, so each one relies on the rows before it having left
  // Closes() quiet.
  for (const TCloseCase& Case : Quiet) {
    SCOPED_TRACE(Case.What);
    Case.Act(Temp.Path(), Held);
    EXPECT_FALSE(Signalled(Watch.Closes(), QuietSpell));
  }
  // Destroys the stream and with it closes the file, the one event this test waits for.
  Writer.reset();
  EXPECT_TRUE(Signalled(Watch.Closes(), SignalLimit)) << "the writer let go";
  // Closes() and the watch itself are separate signals. The close has already been delivered here,
  // so a look without waiting is enough.
  EXPECT_FALSE(Signalled(Watch, 0ms)) << "a close is no name change";
  Watch.Rearm();
  EXPECT_FALSE(Signalled(Watch.Closes(), QuietSpell)) << "Rearm clears it";
  // An empty list ends the watch of the single files. The answer is Standing, not None, although
  // nothing is left to watch.
  EXPECT_EQ(Watch.WatchCloses({}), TCloseWatch::Standing);
  std::ofstream(Held, std::ios::app) << "x";
  EXPECT_FALSE(Signalled(Watch.Closes(), QuietSpell)) << "no longer watched";
}

// A remembered entry may be rewritten in place, which is no name change. The events are queued
// by the writing call itself, so a look right after it is enough.
TEST(ChangeNotification, ChangesInPlaceOfTheNamedEntriesSignalAndNothingElseDoes) {
  TTempDir Temp("folder");
  const fs::path Named = Temp.Path() / "named.txt", Other = Temp.Path() / "other.txt";
  WriteFileContent(Named, "named");
  WriteFileContent(Other, "other");
  TChangeNotification Watch(Temp.Path());
  if (!Watch.WatchChanges({Named})) GTEST_SKIP() << "this platform watches no single file";
  // The order of the rows matters. "made writable again" is a change only because the row before
  // set read-only, and it leaves the file writable for the write after the loop.
  const TCloseCase Cases[] = {
      {"rewritten", [](auto&, auto& File) { WriteFileContent(File, "rewritten"); }},
      {"appended to", [](auto&, auto& File) { std::ofstream(File, std::ios::app) << "x"; }},
      {"made read-only",
       [](auto&, auto& File) { SetFileAttributes(File, FILE_ATTRIBUTE_READONLY); }},
      {"made writable again",
       [](auto&, auto& File) { SetFileAttributes(File, FILE_ATTRIBUTE_NORMAL); }},
  };
  for (const TCloseCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Clears the signal of the row before; without it the quiet check below would fail from the
    // second row on.
    ASSERT_TRUE(Watch.Rearm());
    // The two things that must not signal come first, while the watch is still clear. After Act
    // their effect could no longer be told from its own.
    WriteFileContent(Other, "another entry rewritten");
    std::ifstream(Named).get();
    EXPECT_FALSE(Signalled(Watch, 0ms)) << "neither another entry nor a reader signals";
    Case.Act(Temp.Path(), Named);
    EXPECT_TRUE(Signalled(Watch, SignalLimit));
  }
  // Drops the named entries only; the watch for name changes in the folder goes on, as the removal
  // below shows.
  ASSERT_TRUE(Watch.WatchChanges({}));
  ASSERT_TRUE(Watch.Rearm());
  WriteFileContent(Named, "no longer watched");
  EXPECT_FALSE(Signalled(Watch, 0ms));
  fs::remove(Named);
  EXPECT_TRUE(Signalled(Watch, SignalLimit)) << "and its name changes as ever";
  EXPECT_TRUE(Watch.Rearm()) << "the watch of the folder itself is not lost";
}

// A replaced file is another file: its watch is new, so a close before it went unseen.
TEST(ChangeNotification, AFileReplacedUnderItsNameIsWatchedAfresh) {
  TTempDir Temp("folder");
  const fs::path Held = Temp.Path() / "held.txt";
  WriteFileContent(Held, "first");
  TChangeNotification Watch(Temp.Path());
  if (SkipWithoutCloses(Watch, Held)) GTEST_SKIP() << "this platform reports no closes";
  // Written under another name and then moved over Held, so the name now leads to a different file
  // from the one SkipWithoutCloses began to watch.
  WriteFileContent(Temp.Path() / "new.tmp", "second");
  fs::rename(Temp.Path() / "new.tmp", Held);
  // Fresh instead of Standing tells the caller that the new file may have been closed before this
  // call, unseen.
  EXPECT_EQ(Watch.WatchCloses({Held}), TCloseWatch::Fresh);
  // One entry that cannot be watched makes the answer None for the whole list, even though Held is
  // there.
  EXPECT_EQ(Watch.WatchCloses({Held, Temp.Path() / "gone.txt"}), TCloseWatch::None)
      << "an entry that cannot be watched";
}

// More events than the kernel queues: what was lost may have been a close.
TEST(ChangeNotification, LostCloseEventsSignal) {
  TTempDir Temp("folder");
  const fs::path Held = Temp.Path() / "held.txt";
  WriteFileContent(Held, "held");
  TChangeNotification Watch(Temp.Path());
  if (SkipWithoutCloses(Watch, Held)) GTEST_SKIP() << "this platform reports no closes";
  // Stays 0 if the file below cannot be opened, which leads to the skip.
  long Queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> Queued;
  // The upper bound limits the work: the loop runs Queued / 2 + 2 times. For a queue of 16384 that
  // is 8194 rounds and 16388 events, four more than fit.
  if (Queued <= 0 || Queued > 1'000'000) GTEST_SKIP() << "the kernel's queue length is unknown";
  Watch.Rearm();
  // Each open and close pair is two events, which would cancel out if all were read.
  for (long I = 0; I <= Queued / 2 + 1; ++I) std::ifstream(Held).get();
  // Held is only read here, and a reader letting go does not signal. The signal can therefore come
  // only from the overflow, which has to count as a possible close.
  EXPECT_TRUE(Signalled(Watch.Closes(), SignalLimit));
}

// Covers a path that does not exist and one that exists but is no folder. Both must fail in the
// constructor, so a watch that exists is one that works.
TEST(ChangeNotification, FailureToWatchRaisesNamingTheFolder) {
  TTempDir Temp("folder");
  WriteFileContent(Temp.Path() / "plain-file", "x");
  for (const char* Name : {"no-such-folder", "plain-file"}) {
    SCOPED_TRACE(Name);
    try {
      TChangeNotification Watch(Temp.Path() / Name);
      ADD_FAILURE() << "no error";
    } catch (const EOSError& Error) {
      EXPECT_NE(std::string(Error.what()).find(Name), std::string::npos) << Error.what();
    }
  }
}

// --- The listing ----------------------------------------------------------------------------

struct TListed {
  // Holds whatever attribute bits the record gave, so compare it under a mask of the kinds that
  // matter.
  std::uint32_t Attr;
  // Compared for files only; the tests expect nothing of a folder's size.
  std::uint64_t Size;
};

// Every entry FindFirst/FindNext report for Pattern, by name; a name reported twice fails.
std::map<std::string, TListed> List(const fs::path& Pattern, int Attr = faAnyFile) {
  // Keyed by the exact name, so two names that differ only in case stay two entries. The order of
  // the listing is lost.
  std::map<std::string, TListed> Found;
  TSearchRec Rec;
  // A result of 0 means that Rec holds an entry. If FindFirst finds nothing the body never runs
  // and the map comes back empty.
  for (int Result = FindFirst(Pattern, Attr, Rec); Result == 0; Result = FindNext(Rec)) {
    const bool New = Found.emplace(Utf8(Rec.Name), TListed{Rec.Attr, Rec.Size}).second;
    EXPECT_TRUE(New) << "listed twice: " << Utf8(Rec.Name);
  }
  // Reached after a FindFirst that found nothing as well; closing such a record is allowed.
  FindClose(Rec);
  return Found;
}

// One row drives both the creation of the entry and the check of the listing, so a new kind of
// name needs only a new row.
struct TEntry {
  // UTF-8 by type, so that fs::path converts the non-ASCII name correctly whatever the platform's
  // narrow encoding is.
  const char8_t* Name;
  bool Folder;
  std::uint32_t Marks;  // set on the entry, and expected back from the listing
  bool MatchesTxt;      // by "*.txt"
};

constexpr std::uint32_t HiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The names the watcher meets in its folder, with whether "*.txt" takes them. Under Wine the
// system's own matching also takes "a.txtx" and "notes.txt~" through their short names.
const TEntry Entries[] = {
    {u8"a.txt", false, 0, true},
    {u8"B.TXT", false, 0, true},
    {u8"c.Txt", false, 0, true},
    {u8".txt", false, FILE_ATTRIBUTE_HIDDEN, true},
    {u8".hidden.txt", false, FILE_ATTRIBUTE_HIDDEN, true},
    {u8"sys.txt", false, HiddenSystem, true},
    {u8"Grüße.TXT", false, 0, true},
    {u8"x.txt", true, 0, true},
    {u8"a.txtx", false, 0, false},
    {u8"a.txt.bak", false, 0, false},
    {u8"HoldText.cds", false, 0, false},
    {u8"notes.txt~", false, 0, false},
    {u8"a.tx", false, 0, false},
    {u8"atxt", false, 0, false},
    {u8"sub", true, 0, false},
};

void CreateEntries(const fs::path& Folder) {
  for (const TEntry& Entry : Entries) {
    const fs::path Path = Folder / Entry.Name;
    if (Entry.Folder)
      fs::create_directory(Path);
    else
      WriteFileContent(Path, Utf8(Path.filename()));  // the size tells the entries apart
    // Marks are added to the attributes the entry already has, and only after its content is
    // written. Rows without marks are left alone.
    if (Entry.Marks) SetFileAttributes(Path, GetFileAttributes(Path) | Entry.Marks);
  }
}

TEST(Listing, MatchesTheLongNameCaseInsensitivelyWithEveryKindOfEntry) {
  TTempDir Temp("folder");
  CreateEntries(Temp.Path());
  const auto Found = List(Temp.Path() / "*.txt");
  // Goes through the table and not through the result, so a missing match and a wrong match both
  // fail under the entry's name.
  for (const TEntry& Entry : Entries) {
    const std::string Name = Utf8(Entry.Name);
    SCOPED_TRACE(Name);
    const auto Listed = Found.find(Name);
    ASSERT_EQ(Listed != Found.end(), Entry.MatchesTxt);
    if (Listed == Found.end()) continue;
    // Only these kinds are compared; other bits that a file system may set on its own are masked
    // out.
    const std::uint32_t Kinds = FILE_ATTRIBUTE_DIRECTORY | HiddenSystem;
    EXPECT_EQ(Listed->second.Attr & Kinds,
              Entry.Marks | (Entry.Folder ? FILE_ATTRIBUTE_DIRECTORY : 0))
        << std::hex << Listed->second.Attr;
    // The content of each file is its own name, so the size is the name's length in UTF-8 bytes: 5
    // for "a.txt", 11 for "Grüße.TXT", whose ü and ß take two bytes each.
    if (!Entry.Folder) {
      EXPECT_EQ(Listed->second.Size, Name.size());
    }
  }
  // Catches names that are not in the table at all, which the loop above cannot see. The table has
  // eight matching rows.
  EXPECT_EQ(Found.size(), static_cast<std::size_t>(
                              std::count_if(std::begin(Entries), std::end(Entries),
                                            [](const TEntry& Entry) { return Entry.MatchesTxt; })));
}

TEST(Listing, WildcardsStandForAnyRunAndForOneCharacter) {
  TTempDir Temp("folder");
  for (const char* Name : {"a.txt", "ab.txt", "B.TXT", "abc.log"})
    WriteFileContent(Temp.Path() / Name, "x");
  fs::create_directory(Temp.Path() / "x.txt");
  // "A?.TXT" takes "ab.txt" but not "a.txt", since ? needs exactly one character. "*" must bring
  // the five entries alone, without "." and "..".
  const std::vector<std::pair<const char*, std::set<std::string>>> Cases = {
      {"*", {"a.txt", "ab.txt", "B.TXT", "abc.log", "x.txt"}},
      {"?.txt", {"a.txt", "B.TXT", "x.txt"}},
      {"A?.TXT", {"ab.txt"}},
      {"a*", {"a.txt", "ab.txt", "abc.log"}},
      {"*b*", {"ab.txt", "B.TXT", "abc.log"}},
      {"*.*g", {"abc.log"}},
      {"ab.txt", {"ab.txt"}},
      {"nothing*", {}},
  };
  for (const auto& [Pattern, Expected] : Cases) {
    SCOPED_TRACE(Pattern);
    std::set<std::string> Names;
    for (const auto& [Name, Listed] : List(Temp.Path() / Pattern)) Names.insert(Name);
    EXPECT_EQ(Names, Expected);
  }
}

// With a mask of 0 a folder and a hidden system file are left out although their names match, and
// only the plain file remains.
TEST(Listing, AttributeMaskLeavesOutSpecialKindsUnlessAskedFor) {
  TTempDir Temp("folder");
  WriteFileContent(Temp.Path() / "a.txt", "x");
  fs::create_directory(Temp.Path() / "x.txt");
  WriteFileContent(Temp.Path() / "sys.txt", "x");
  SetFileAttributes(Temp.Path() / "sys.txt", HiddenSystem);
  const auto Found = List(Temp.Path() / "*.txt", 0);
  EXPECT_EQ(Found.size(), 1u);
  EXPECT_TRUE(Found.contains("a.txt"));
}

TEST(Listing, NothingToListAnswersNonZeroAndClosingIsAlwaysSafe) {
  TTempDir Temp("folder");
  WriteFileContent(Temp.Path() / "only.txt", "x");
  // A missing folder and a folder without a match answer alike: non-zero, and no exception.
  for (const fs::path& Pattern :
       {Temp.Path() / "no-such-folder" / "*.txt", Temp.Path() / "*.log"}) {
    SCOPED_TRACE(Utf8(Pattern));
    TSearchRec Rec;
    EXPECT_NE(FindFirst(Pattern, faAnyFile, Rec), 0);
    // The record must stand a FindNext and two closes even though no listing was ever opened in
    // it.
    EXPECT_NE(FindNext(Rec), 0);
    FindClose(Rec);
    FindClose(Rec);
  }

  TSearchRec Rec;
  ASSERT_EQ(FindFirst(Temp.Path() / "*.txt", faAnyFile, Rec), 0);
  EXPECT_EQ(Utf8(Rec.Name), "only.txt");
  EXPECT_NE(FindNext(Rec), 0);
  EXPECT_NE(FindNext(Rec), 0) << "past the end stays past the end";
  FindClose(Rec);
  EXPECT_NE(FindNext(Rec), 0) << "a closed listing";
  // The record serves a new listing, including one begun without closing the last.
  ASSERT_EQ(FindFirst(Temp.Path() / "*.txt", faAnyFile, Rec), 0);
  // Begun while the listing from the line before is still open. It must start over, so the only
  // entry is current again and not already passed.
  ASSERT_EQ(FindFirst(Temp.Path() / "*.txt", faAnyFile, Rec), 0);
  EXPECT_EQ(Utf8(Rec.Name), "only.txt");
  FindClose(Rec);
  FindClose(Rec);
}

}  // namespace

}  // namespace fp
