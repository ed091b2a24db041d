// Several text files stored with one rewrite of the archive.

#include <gtest/gtest.h>

#include <fstream>

#include "TextArchive.h"
#include "exceptions.h"
#include "helpers.h"

namespace {

TEST(StoreTextFiles, StoresWhatItCanOpenInOneRewriteAndLeavesTheRestWithTheirErrors) {
  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Temp.Root());
  const fs::path First = Temp.Root() / "first.txt", Gone = Temp.Root() / "gone.txt",
                 Folder = Temp.Root() / "folder.txt", Last = Temp.Root() / "last.txt";
  WriteFile(First, "one");
  WriteFile(Last, "two");
  fs::create_directory(Folder);

  const auto Failures = StoreTextFiles(*HoldDataSet, {First, Gone, Folder, Last});

  ASSERT_EQ(Failures.size(), 2u);
  for (const auto& [Failed, Path] :
       {std::pair{Failures[0], Gone}, std::pair{Failures[1], Folder}}) {
    SCOPED_TRACE(Path.string());
    const auto& [Name, Failure] = Failed;
    EXPECT_EQ(Name, Path) << "each failure names its file";
    try {
      std::rethrow_exception(Failure);
    } catch (const EFOpenError& Error) {
      EXPECT_TRUE(std::string(Error.what()).starts_with("Cannot open file")) << Error.what();
    }
  }
  EXPECT_FALSE(HoldDataSet->Active());
  EXPECT_EQ(
      Records(Temp.Root() / ArchiveFileName),
      (std::map<std::string, std::string>{{ArchiveKey(First), "one"}, {ArchiveKey(Last), "two"}}));
  // Only the stored files are gone; the folder stays.
  EXPECT_EQ(Names(Temp.Root()), (std::set<std::string>{ArchiveFileName, "folder.txt"}));
}

TEST(StoreTextFiles, WhenTheArchiveCannotBeOpenedEveryFileStays) {
  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Temp.Root());
  fs::remove(Temp.Root() / ArchiveFileName);
  WriteFile(Temp.Root() / "a.txt", "a");
  WriteFile(Temp.Root() / "b.txt", "b");
  EXPECT_THROW(StoreTextFiles(*HoldDataSet, {Temp.Root() / "a.txt", Temp.Root() / "b.txt"}),
               EDatabaseError);
  EXPECT_EQ(Names(Temp.Root()), (std::set<std::string>{"a.txt", "b.txt"}));
}

}  // namespace
