// One program per folder, seen from outside: a second instance ends at once and leaves the
// folder as it was, the lock ends with its holder however it ends, and a start clears the
// temporary files that a killed run left, and nothing else.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "tests/e2e/program.h"

namespace fp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Every entry of the folder with its size and a digest of its content, to show that nothing
// was touched. Not the content itself: the folder holds the program, and a failure would print
// and diff megabytes of it.
std::map<std::string, std::string> Snapshot(const fs::path& Folder) {
  std::map<std::string, std::string> Entries;
  for (const auto& Entry : fs::directory_iterator(Folder)) {
    const std::string Content = ReadWhole(Entry.path());
    Entries[Utf8(Entry.path().filename())] = std::to_string(Content.size()) + " bytes, digest " +
                                             std::to_string(std::hash<std::string>{}(Content));
  }
  return Entries;
}

TEST(InstanceTest, ASecondInstanceSaysSoAndEndsTouchingNothingWhileTheFirstGoesOn) {
  TProgramRun Run("instances");
  Run.Start();
  ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();
  // A stale-looking temporary file: the second instance must not clear it, as it could be the
  // first one's own.
  Run.Write("HoldText.cds.0123abcd.tmp", "the first instance's");
  const auto Before = Snapshot(Run.Folder());

  TTempDir Scratch("instances-second");
  TChildOptions Options;
  if (!RunningUnderWine()) Options.UnsetEnv = {"DISPLAY"};
  Options.StderrFile = Scratch.Path() / "stderr.txt";
  Options.WorkingDir = Scratch.Path();
  TChildProcess Second(Run.Folder() / ProgramFile("FileProcessor"), {}, Options);
  std::string Report;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Standard error is read anew each time: the line may come after the windowless notice.
        if (auto Box = TakeMessageBox(Second))
          Report = *Box;
        else if (Report.find("already watching") == std::string::npos)
          Report = ReadWhole(Options.StderrFile);
        return Report.find("already watching") != std::string::npos;
      },
      60s))
      << Report << "\nthe first instance said: " << Run.Errors();
  EXPECT_NE(Report.find(Utf8(Run.Folder().filename())), std::string::npos) << Report;
  ASSERT_TRUE(Second.WaitForExit(60s));
  EXPECT_EQ(Second.ExitCode(), 1);
  EXPECT_EQ(Snapshot(Run.Folder()), Before);

  Run.Write("after.txt", "still collected");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(Run.Folder() / "after.txt"); }, 60s));
  std::set<std::string> Keys;
  for (const auto& Record : Run.List()) Keys.insert(Record.Key);
  EXPECT_EQ(Keys.count(Run.KeyOf("after.txt")), 1u);

  // Killed, it cannot let go of the lock itself; the next start must still be free to run.
  Run.Process().Kill();
  ASSERT_TRUE(Run.WaitForExit().has_value());
  Run.Start();
  ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();
  EXPECT_EQ(Run.Errors().find("already watching"), std::string::npos) << Run.Errors();
  Run.RequestClose();
  EXPECT_EQ(Run.WaitForExit(), 0);
}

TEST(InstanceTest, AStartRemovesTheStaleTemporaryFilesOfItsArchiveAndNothingElse) {
  TProgramRun Run("stale");
  const std::map<std::string, bool> Planted = {
      {"HoldText.cds.0123abcd.tmp", true},
      {"HoldText.cds.keep.tmp", false},
      {"other.0123abcd.tmp", false},
  };
  for (const auto& [Name, Goes] : Planted) Run.Write(Name, "left by a killed run");
  Run.Start();
  ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();
  for (const auto& [Name, Goes] : Planted)
    EXPECT_EQ(fs::exists(Run.Folder() / Name), !Goes) << Name;
  Run.RequestClose();
  EXPECT_EQ(Run.WaitForExit(), 0);
}

}  // namespace

}  // namespace fp
