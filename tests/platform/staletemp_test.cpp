// The clean-up of temporary files that a killed run left beside the archive.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/faults.h"
#include "platform/storage.h"
#include "platform/storage_backend.h"
#include "tests/support/support.h"

namespace fp {

namespace fs = std::filesystem;

namespace {

// Creates or overwrites a small file; the stream closes on return, so the file is complete before
// the clean-up runs.
void Plant(const fs::path& Path) {
  std::ofstream Out(Path, std::ios::binary);
  Out << "left behind";
}

// Lists the folder's direct entries, subfolders included. The set gives them a fixed order, as
// directory iteration promises none, so whole listings can be compared.
std::set<std::string> Names(const fs::path& Folder) {
  std::set<std::string> Result;
  for (const auto& Entry : fs::directory_iterator(Folder))
    Result.insert(Utf8(Entry.path().filename()));
  return Result;
}

// A name goes only if it is the target's full name, a dot, eight lowercase hex digits and ".tmp".
// Seven or nine digits, a "g", capitals, or anything before or after keep it. The first row takes
// its name from TemporaryNameFor, so the generator and the clean-up cannot drift apart unnoticed.
TEST(StaleTemporaries, OnlyTheReplacementsOwnNamePatternGoes) {
  TTempDir Temp("stale");
  const fs::path Target = Temp.Path() / "HoldText.cds";
  struct TCase {
    std::string Name;
    bool Removed;
  };
  const std::vector<TCase> Cases = {
      {Utf8(TemporaryNameFor(Target, {}).filename()), true},
      {"HoldText.cds.0123abcd.tmp", true},
      {"HoldText.cds", false},
      {"HoldText.cds.keep.tmp", false},
      {"HoldText.cds.0123abc.tmp", false},
      {"HoldText.cds.0123abcde.tmp", false},
      {"HoldText.cds.0123abcg.tmp", false},
      {"HoldText.cds.4567CDEF.tmp", false},
      {"HoldText.cds.89abcdef.tmp.txt", false},
      {"HoldText.cds.89abcdef.tmpx", false},
      {"other.0123abcd.tmp", false},
      {"xHoldText.cds.01234567.tmp", false},
      {"a.txt", false},
  };
  for (const auto& Case : Cases) Plant(Temp.Path() / Case.Name);
  // A folder of that pattern is never the program's.
  fs::create_directory(Temp.Path() / "HoldText.cds.fedcba98.tmp");

  // The folder starts in the kept set because it fits the pattern yet must stay. Expected ends at
  // 2, from the first two rows.
  std::set<std::string> Kept = {"HoldText.cds.fedcba98.tmp"};
  std::size_t Expected = 0;
  for (const auto& Case : Cases) {
    if (Case.Removed)
      ++Expected;
    else
      Kept.insert(Case.Name);
  }
  EXPECT_EQ(RemoveStaleTemporaries(Target), Expected);
  // Comparing the whole listing also catches an entry that appeared or vanished outside the table.
  EXPECT_EQ(Names(Temp.Path()), Kept);
  for (const auto& Case : Cases)
    EXPECT_EQ(fs::exists(Temp.Path() / Case.Name), !Case.Removed) << Case.Name;
  EXPECT_EQ(RemoveStaleTemporaries(Target), 0u) << "nothing left to remove";
}

TEST(StaleTemporaries, AFileThatCannotBeRemovedIsNamedAfterTheOthersWent) {
  TTempDir Temp("stale");
  const fs::path Target = Temp.Path() / "HoldText.cds";
  const std::vector<std::string> Stale = {"HoldText.cds.00000001.tmp", "HoldText.cds.00000002.tmp",
                                          "HoldText.cds.00000003.tmp"};
  for (const auto& Name : Stale) Plant(Temp.Path() / Name);
  TFault Refused;
  // Only the middle of the three deletions is refused, so there are files on both sides of it by
  // name.
  Refused.Call = TSyscall::Delete;
  Refused.PathFilter = "00000002";
  InjectFault(Refused);
  try {
    RemoveStaleTemporaries(Target);
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& E) {
    EXPECT_NE(std::string(E.what()).find("HoldText.cds.00000002.tmp"), std::string::npos)
        << E.what();
  }
  ClearFaults();
  // The first and third files are gone, so one refusal does not end the sweep; the error comes
  // after it.
  EXPECT_EQ(Names(Temp.Path()), std::set<std::string>{"HoldText.cds.00000002.tmp"});
}

// A failed listing yields 0 instead of an exception. The second call, with the fault cleared,
// removes the same file, which shows that the 0 came from the listing and not from the name.
TEST(StaleTemporaries, AFolderThatCannotBeListedHoldsNone) {
  TTempDir Temp("stale");
  Plant(Temp.Path() / "HoldText.cds.0123abcd.tmp");
  TFault Unlistable;
  Unlistable.Call = TSyscall::List;
  Unlistable.Lasting = true;
  InjectFault(Unlistable);
  EXPECT_EQ(RemoveStaleTemporaries(Temp.Path() / "HoldText.cds"), 0u);
  ClearFaults();
  EXPECT_EQ(RemoveStaleTemporaries(Temp.Path() / "HoldText.cds"), 1u);
}

}  // namespace

}  // namespace fp
