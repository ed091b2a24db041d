// The text files an earlier run set aside to delete and never deleted ("<name>.<8 hex>.del"):
// at start, one the archive holds byte for byte is removed, any other gets its name back, and
// one whose name is taken stays and is reported.

#include "archive/SetAside.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/TextArchive.h"
#include "tests/store/crashstates.h"

namespace {

using namespace crash;

struct TLeftover {
  const char* What;
  std::string Aside;  // its name in the folder
  std::string Contents;
  std::string Afterwards;  // the name it has after the start, "" when removed
  bool Reported;
};

TEST(SetAside, HeldLeftoversAreRemovedOthersGetTheirNameBackAndATakenNameIsReported) {
  TTempDir Folder("setaside");
  ASSERT_TRUE(Store(Folder.Path(), {{"held.txt", "held bytes"}, {"older.txt", "old bytes"}}));
  WriteBytes(Folder.Path() / "taken.txt", "a new file under the name");
  const std::vector<TLeftover> Cases = {
      {"held byte for byte", "held.txt.0123abcd.del", "held bytes", "", false},
      {"other bytes than the archive's", "older.txt.89abcdef.del", "new bytes", "older.txt", false},
      {"not in the archive", "never.txt.00000000.del", "never stored", "never.txt", false},
      {"its name taken", "taken.txt.ffffffff.del", "the old file", "taken.txt.ffffffff.del", true},
      {"its name not known", ".1234abcd.del", "a long name's", ".1234abcd.del", true},
      {"not the program's", "notes.del", "mine", "notes.del", false},
      {"not the program's either", "a.txt.XYZ01234.del", "mine", "a.txt.XYZ01234.del", false},
  };
  for (const TLeftover& Case : Cases) WriteBytes(Folder.Path() / Case.Aside, Case.Contents);
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Folder.Path());
  const auto Kept = SettleSetAsideFiles(*HoldDataSet, Folder.Path());
  for (const TLeftover& Case : Cases) {
    SCOPED_TRACE(Case.What);
    if (Case.Afterwards != Case.Aside) {
      EXPECT_FALSE(fs::exists(Folder.Path() / Case.Aside));
    }
    if (!Case.Afterwards.empty()) {
      EXPECT_EQ(ReadBytes(Folder.Path() / Case.Afterwards), Case.Contents);
    }
    bool Reported = false;
    for (const auto& [Path, Error] : Kept)
      Reported = Reported || Path == Folder.Path() / Case.Aside;
    EXPECT_EQ(Reported, Case.Reported);
  }
  EXPECT_EQ(ReadBytes(Folder.Path() / "taken.txt"), "a new file under the name");
  EXPECT_EQ(Kept.size(), 2u);
  // The archive was read, not written.
  std::string Refused;
  EXPECT_EQ(Load(ArchiveIn(Folder.Path()), Refused).size(), 2u);
}

TEST(SetAside, ARefusedArchiveHoldsNothingForSureSoEveryLeftoverComesBack) {
  TTempDir Folder("setaside");
  ASSERT_TRUE(Store(Folder.Path(), {{"held.txt", "held bytes"}}));
  std::string Bytes = ReadBytes(ArchiveIn(Folder.Path()));
  Bytes[Bytes.size() - 40] ^= 0x01;
  WriteBytes(ArchiveIn(Folder.Path()), Bytes);
  WriteBytes(Folder.Path() / "held.txt.0123abcd.del", "held bytes");
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Folder.Path());
  EXPECT_TRUE(SettleSetAsideFiles(*HoldDataSet, Folder.Path()).empty());
  EXPECT_EQ(ReadBytes(Folder.Path() / "held.txt"), "held bytes");
  EXPECT_EQ(ReadBytes(ArchiveIn(Folder.Path())), Bytes);
}

}  // namespace
