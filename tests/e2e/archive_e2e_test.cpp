// Archive preparation as a user meets it: the first start creates an empty, sound archive;
// later starts leave it alone; a folder the archive cannot be written to does not stop the
// program from closing.

#include <gtest/gtest.h>

#include <set>

#include "tests/e2e/program.h"

namespace fp {

namespace fs = std::filesystem;

namespace {

TEST(ArchiveStartTest, AFirstStartCreatesAnEmptySoundArchiveInTheProgramsFolder) {
  TProgramRun Run("prepare");
  Run.Start();
  ASSERT_TRUE(Run.WaitUntilReady()) << Run.Errors();
  Run.RequestClose();
  ASSERT_EQ(Run.WaitForExit(), 0);

  EXPECT_EQ(Run.Holdtext({"verify", Run.Archive().string()}), 0);
  EXPECT_TRUE(Run.List().empty());
  // Started from another current folder: nothing but the archive was written here.
  std::set<std::string> Names;
  for (const auto& Entry : fs::directory_iterator(Run.Folder()))
    Names.insert(Entry.path().filename().string());
  std::set<std::string> Expected{ArchiveFileName, ProgramFile("FileProcessor"),
                                 ProgramFile("holdtext")};
  // The Linux window module, when the build has one, was put beside the program with it.
  if (fs::exists(Run.Folder() / WindowModule)) Expected.insert(WindowModule);
  EXPECT_EQ(Names, Expected);
}

TEST(ArchiveStartTest, AStartWithAnArchivePresentLeavesItByteForByte) {
  TProgramRun Run("keep");
  Run.Start();
  ASSERT_TRUE(Run.WaitUntilReady()) << Run.Errors();
  Run.RequestClose();
  ASSERT_EQ(Run.WaitForExit(), 0);
  const std::string Before = ReadWhole(Run.Archive());
  // An old stamp shows whether the file was written again, even with the same bytes.
  const auto Old = fs::last_write_time(Run.Archive()) - std::chrono::hours(24);
  fs::last_write_time(Run.Archive(), Old);

  Run.Start();
  Run.RequestClose();
  ASSERT_EQ(Run.WaitForExit(), 0);
  EXPECT_EQ(ReadWhole(Run.Archive()), Before);
  EXPECT_EQ(fs::last_write_time(Run.Archive()), Old);
}

TEST(ArchiveStartTest, WhenTheArchiveCannotBeCreatedTheErrorIsShownAndTheProgramStillCloses) {
  TProgramRun Run("unwritable");
  // A folder in the archive's place cannot be replaced by a file, whoever runs the program.
  fs::create_directory(Run.Archive());
  Run.Start();
  std::optional<std::string> Report;
  ASSERT_TRUE(WaitUntil([&] {
    if (auto Box = TakeMessageBox(Run.Process())) Report = Box;
    if (Run.Errors().find(ArchiveFileName) != std::string::npos) Report = Run.Errors();
    return Report.has_value();
  }));
  EXPECT_NE(Report->find(ArchiveFileName), std::string::npos) << *Report;
  Run.RequestClose();
  EXPECT_EQ(Run.WaitForExit(), 0);
}

}  // namespace

}  // namespace fp
