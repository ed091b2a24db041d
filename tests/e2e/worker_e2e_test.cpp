// The whole job, seen from outside: files written into the program's folder end up in the
// archive and leave the folder; held, read-only and odd entries do not stop it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/program.h"

namespace fp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class WorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    Run.Start();
    ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();
  }

  std::map<std::string, std::uint64_t> Archived() const {
    std::map<std::string, std::uint64_t> Keys;
    for (const auto& Record : Run.List()) Keys[Record.Key] = Record.Size;
    return Keys;
  }
  bool Gone(const std::string& Name) const { return !fs::exists(Run.Folder() / Name); }
  // Writes Name outside the folder, has another program open it, then moves it in: the
  // program never sees it free before it is held.
  std::unique_ptr<THolder> HoldInFolder(const std::string& Name, const std::string& Content) {
    const fs::path Outside = Scratch.Path() / Name;
    std::ofstream(Outside, std::ios::binary) << Content;
    auto Holder = std::make_unique<THolder>("read", Outside);
    EXPECT_TRUE(Holder->WaitHolding()) << "holder did not start";
    fs::rename(Outside, Run.Folder() / Name);
    return Holder;
  }
  bool WaitGone(const std::string& Name) const {
    return WaitUntil([&] { return Gone(Name); }, 60s);
  }

  TProgramRun Run{"worker"};
  TTempDir Scratch{"worker-scratch"};
};

TEST_F(WorkerTest, AFileDroppedInIsArchivedUnderItsUpperCasedPathAndDeleted) {
  Run.Write("Notes.txt", "hello, archive");
  ASSERT_TRUE(WaitGone("Notes.txt"));
  auto Keys = Archived();
  ASSERT_EQ(Keys.count(Run.KeyOf("Notes.txt")), 1u) << "keys: " << Keys.size();
  EXPECT_EQ(Keys[Run.KeyOf("Notes.txt")], 14u);
}

TEST_F(WorkerTest, ABurstOfFilesIsArchivedWholeWithNoneLostAndNoneLeft) {
  constexpr int Count = 300;
  for (int I = 0; I < Count; ++I)
    Run.Write("burst" + std::to_string(I) + ".txt", std::string(I, 'x'));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int I = 0; I < Count; ++I)
          if (!Gone("burst" + std::to_string(I) + ".txt")) return false;
        return true;
      },
      120s));
  auto Keys = Archived();
  for (int I = 0; I < Count; ++I) {
    auto Key = Run.KeyOf("burst" + std::to_string(I) + ".txt");
    ASSERT_EQ(Keys.count(Key), 1u) << Key;
    EXPECT_EQ(Keys[Key], static_cast<std::uint64_t>(I)) << Key;
  }
}

// A held match must not stop the scan, whatever the listing order, which the test cannot choose
// (a hash of the name, the order of creation, or its reverse, by file system): held and free
// files are moved in by turns, all held at first, so that any of those orders puts a held one
// before a free one; then the free ones are let go.
TEST_F(WorkerTest, AHeldFileWaitsForItsWriterWithoutStoppingOthersAndIsCollectedOnceReleased) {
  constexpr int Pairs = 4;
  std::vector<std::unique_ptr<THolder>> Held, Free;
  for (int I = 0; I < Pairs; ++I) {
    Held.push_back(HoldInFolder("held" + std::to_string(I) + ".txt", "still being written"));
    Free.push_back(HoldInFolder("free" + std::to_string(I) + ".txt", "let go soon"));
  }
  for (auto& Holder : Free) ASSERT_TRUE(Holder->Release());
  for (int I = 0; I < Pairs; ++I) {
    const std::string Name = "free" + std::to_string(I) + ".txt";
    ASSERT_TRUE(WaitGone(Name)) << Name << " waits behind a held file";
  }
  for (int I = 0; I < Pairs; ++I) {
    const std::string Name = "held" + std::to_string(I) + ".txt";
    EXPECT_FALSE(Gone(Name)) << Name;
    EXPECT_EQ(Archived().count(Run.KeyOf(Name)), 0u) << Name;
  }

  // Nothing else changes in the folder: the worker must come back to the files by itself.
  for (auto& Holder : Held) ASSERT_TRUE(Holder->Release());
  for (int I = 0; I < Pairs; ++I) {
    const std::string Name = "held" + std::to_string(I) + ".txt";
    ASSERT_TRUE(WaitGone(Name)) << Name;
    EXPECT_EQ(Archived().count(Run.KeyOf(Name)), 1u) << Name;
  }
}

TEST_F(WorkerTest, AReadOnlyFileStaysAndOthersAreStillCollected) {
  // Made read-only before it enters the folder, so the program never sees it writable.
  const fs::path Outside = Scratch.Path() / "locked.txt";
  std::ofstream(Outside, std::ios::binary) << "read-only";
  fs::permissions(Outside,
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::rename(Outside, Run.Folder() / "locked.txt");
  for (const char* Name : {"one.txt", "two.txt"}) {
    SCOPED_TRACE(Name);
    Run.Write(Name, Name);
    ASSERT_TRUE(WaitGone(Name)) << Run.Errors();
  }
  EXPECT_FALSE(Gone("locked.txt"));
  EXPECT_EQ(Archived().count(Run.KeyOf("locked.txt")), 0u);
}

TEST_F(WorkerTest, AFolderNamedLikeATextFileIsReportedAndCollectionGoesOn) {
  fs::create_directory(Run.Folder() / "x.txt");
  Run.Write("after.txt", "after");
  ASSERT_TRUE(WaitGone("after.txt"));
  EXPECT_TRUE(fs::is_directory(Run.Folder() / "x.txt"));
  std::optional<std::string> Report;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (auto Box = TakeMessageBox(Run.Process())) Report = Box;
        auto Errors = Run.Errors();
        if (Errors.find("x.txt") != std::string::npos) Report = Errors;
        return Report.has_value();
      },
      60s));
  EXPECT_NE(Report->find("Cannot open file"), std::string::npos) << *Report;
  // Still watching.
  Run.Write("later.txt", "later");
  EXPECT_TRUE(WaitGone("later.txt"));
}

// That none of these wakes the worker is proved in-process (tests/watcher/quiet_test.cpp),
// where the worker tells when it has waited past each; here, that the name change that comes
// at last collects what was there as it is then, and leaves the subfolder alone.
TEST_F(WorkerTest, FilesPresentAtStartARewriteInPlaceAndSubfolderChangesAreCollectedAtANameChange) {
  // The fixture started the program on an empty folder; restart it on one with a file in it.
  Run.RequestClose();
  ASSERT_EQ(Run.WaitForExit(), 0);
  Run.Write("early.txt", "before start");
  fs::create_directory(Run.Folder() / "sub");
  Run.Start();

  Run.Write("early.txt", "rewritten in place");
  Run.Write("sub/inner.txt", "in a subfolder");
  fs::rename(Run.Folder() / "sub/inner.txt", Run.Folder() / "sub/renamed.txt");

  // A name change at last: the probes are collected, and the early file with them.
  ASSERT_TRUE(Run.WaitUntilWatching());
  ASSERT_TRUE(WaitGone("early.txt"));
  EXPECT_EQ(Archived()[Run.KeyOf("early.txt")], std::string("rewritten in place").size());
  EXPECT_TRUE(fs::exists(Run.Folder() / "sub/renamed.txt"));
}

TEST_F(WorkerTest, ClosingDuringABurstLosesNothing) {
  constexpr int Count = 200;
  for (int I = 0; I < Count; ++I) Run.Write("c" + std::to_string(I) + ".txt", std::to_string(I));
  Run.RequestClose();
  ASSERT_EQ(Run.WaitForExit(), 0);
  auto Keys = Archived();
  for (int I = 0; I < Count; ++I) {
    std::string Name = "c" + std::to_string(I) + ".txt";
    bool Kept = !Gone(Name), Stored = Keys.count(Run.KeyOf(Name)) == 1;
    EXPECT_TRUE(Kept || Stored) << Name << " was lost";
    if (Stored) {
      EXPECT_EQ(Keys[Run.KeyOf(Name)], std::to_string(I).size()) << Name;
    }
  }
}

TEST_F(WorkerTest, ClosingWhileAFileIsHeldReturns) {
  auto Holder = HoldInFolder("held.txt", "held");
  Run.Write("seen.txt", "proves a scan has met the held file");
  ASSERT_TRUE(WaitGone("seen.txt"));
  Run.RequestClose();
  // The limit is generous; a worker stuck on the held file would never end.
  EXPECT_EQ(Run.WaitForExit(60s), 0);
  EXPECT_FALSE(Gone("held.txt"));
}

}  // namespace

}  // namespace fp
