// A file another program opens during its store, while a new file takes its name: the store
// leaves it under its aside name, and the program settles it at once, as at start, rather than
// at its next start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/SetAside.h"
#include "archive/TextArchive.h"
#include "platform/exceptions.h"
#include "platform/faults.h"
#include "tests/archive/helpers.h"

namespace fp {

namespace {

// The leftovers in Folder.
std::vector<fs::path> AsideIn(const fs::path& Folder) {
  std::vector<fs::path> Found;
  for (const auto& Entry : fs::directory_iterator(Folder))
    if (Entry.path().extension() == ".del") Found.push_back(Entry.path());
  return Found;
}

class SetAsideAtRunTime : public testing::Test {
 protected:
  void TearDown() override { ClearFaults(); }

  // Stores notes.txt ("first") while, just after its name went aside, another program opens it
  // there and a new notes.txt is made: the old one cannot come back under its name.
  TStoreFailures StoreWhileTheNameIsTaken() {
    WriteFile(Text, "first");
    TFault Taken;
    Taken.Call = TSyscall::GetAttributes;  // the look at the aside name
    Taken.PathFilter = ".del";
    Taken.Fails = false;
    Taken.Before = [this] {
      for (const fs::path& Aside : AsideIn(Folder.Root())) {
        // Turned away at once, yet the lease is broken.
        const int Opener = ::open(Aside.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (Opener >= 0) ::close(Opener);
      }
      WriteFile(Text, "a new file under the name");
    };
    InjectFault(Taken);
    auto Left = StoreHeldFiles(*HoldDataSet, {Text});
    ClearFaults();
    return Left;
  }

  TTempFolder Folder;
  const fs::path Text = Folder.Root() / "notes.txt";
  std::unique_ptr<TClientDataSet> HoldDataSet;
};

TEST_F(SetAsideAtRunTime, ALeftoverTheArchiveHoldsIsRemovedAtOnce) {
  PrepareArchive(HoldDataSet, Folder.Root());
  const TStoreFailures Left = StoreWhileTheNameIsTaken();
  ASSERT_EQ(Left.size(), 1u) << "named as opened during the store";
  ASSERT_EQ(AsideIn(Folder.Root()).size(), 1u) << "left under its aside name";
  TSetAsideFiles SetAside(Folder.Root());
  EXPECT_TRUE(SetAside.AfterStore(*HoldDataSet, Left).empty()) << "nothing to report";
  EXPECT_TRUE(AsideIn(Folder.Root()).empty()) << "the archive holds its bytes: removed";
  EXPECT_EQ(ReadFile(Text), "a new file under the name");
  EXPECT_EQ(Records(Folder.Root() / ArchiveFileName).begin()->second, "first");
}

TEST_F(SetAsideAtRunTime, ALeftoverWhoseNameIsTakenIsReportedOnceAndComesBackWhenTheNameIsFree) {
  PrepareArchive(HoldDataSet, Folder.Root());
  const TStoreFailures Left = StoreWhileTheNameIsTaken();
  const std::vector<fs::path> Aside = AsideIn(Folder.Root());
  ASSERT_EQ(Aside.size(), 1u) << "left under its aside name";
  // Its opener writes to it once the store lets go: the archive no longer holds its bytes.
  WriteFile(Aside.front(), "first, and more");
  TSetAsideFiles SetAside(Folder.Root());
  EXPECT_EQ(SetAside.AfterStore(*HoldDataSet, Left).size(), 1u) << "its name is taken";
  EXPECT_EQ(ReadFile(Aside.front()), "first, and more") << "kept";
  EXPECT_TRUE(SetAside.AfterStore(*HoldDataSet, {}).empty()) << "reported once";
  EXPECT_TRUE(fs::exists(Aside.front()));
  // The file under the name is collected.
  StoreHeld(*HoldDataSet, Text);
  EXPECT_TRUE(SetAside.AfterStore(*HoldDataSet, {}).empty());
  EXPECT_TRUE(AsideIn(Folder.Root()).empty());
  EXPECT_EQ(ReadFile(Text), "first, and more") << "its name back, to be collected";
}

}  // namespace

}  // namespace fp
