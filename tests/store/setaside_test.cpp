// The text files an earlier run set aside to delete and never deleted ("<name>.<8 hex>.del"):
// at start, one the archive holds byte for byte is removed, any other gets its name back, and
// one whose name is taken stays and is reported.

#include "archive/SetAside.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/TextArchive.h"
#include "tests/store/crashstates.h"

namespace fp {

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
      // The program sets aside only text files: a user's name of that look is not its own.
      {"a user's file of the same look", "notes.0123abcd.del", "mine", "notes.0123abcd.del", false},
      {"upper case", "SHOUT.TXT.01234567.del", "loud", "SHOUT.TXT", false},
      // What a power cut can leave of a set-aside file whose bytes never reached the disk: the
      // archive holds it whole, so it is removed, never given its name back over the record.
      {"empty, the archive holding it", "held.txt.00000001.del", "", "", false},
      {"cut short", "held.txt.00000002.del", "held", "", false},
      {"zeros where blocks were lost", "held.txt.00000003.del", std::string(10, '\0'), "", false},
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
    for (const auto& [Path, Error] : Kept.Each)
      Reported = Reported || Path == Folder.Path() / Case.Aside;
    EXPECT_EQ(Reported, Case.Reported);
  }
  EXPECT_EQ(ReadBytes(Folder.Path() / "taken.txt"), "a new file under the name");
  EXPECT_EQ(Kept.Each.size(), 2u);
  EXPECT_TRUE(Kept.Report) << "one report for the two";
  EXPECT_FALSE(fs::exists(Folder.Path() / "held.txt")) << "nothing came back over the record";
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
  EXPECT_TRUE(SettleSetAsideFiles(*HoldDataSet, Folder.Path()).Each.empty());
  EXPECT_EQ(ReadBytes(Folder.Path() / "held.txt"), "held bytes");
  EXPECT_EQ(ReadBytes(ArchiveIn(Folder.Path())), Bytes);
}

// Leftovers of a link race (symbolic links moved aside whose names were taken again) and text
// files whose names are taken: one report for the lot, with the count and what they are.
TEST(SetAside, ManyKeptLeftoversMakeOneReportThatCountsThemByKind) {
  TTempDir Folder("setaside");
  ASSERT_TRUE(Store(Folder.Path(), {{"held.txt", "held bytes"}}));
  // Wine makes no symbolic links: there all of them are text files.
  const int Links = RunningUnderWine() ? 0 : 40, Files = 42 - Links;
  for (int I = 0; I < Links + Files; ++I) {
    const std::string Name = "n" + std::to_string(I) + ".txt";
    WriteBytes(Folder.Path() / Name, "the name's new file");
    char Suffix[16];
    std::snprintf(Suffix, sizeof Suffix, ".%08x.del", static_cast<unsigned>(I));
    const fs::path Aside = Folder.Path() / (Name + Suffix);
    if (I < Links)
      fs::create_symlink("/nowhere", Aside);
    else
      WriteBytes(Aside, "an older file");
  }
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Folder.Path());
  const auto Kept = SettleSetAsideFiles(*HoldDataSet, Folder.Path());
  EXPECT_EQ(Kept.Each.size(), 42u);
  ASSERT_TRUE(Kept.Report);
  try {
    std::rethrow_exception(Kept.Report);
  } catch (const Exception& Report) {
    const std::string Text = Report.Message();
    const std::string Kinds = Links ? "40 symbolic links and 2 text files" : "42 text files";
    for (const std::string& Part : {std::string("42 entries"), Kinds, std::string("taken")})
      EXPECT_NE(Text.find(Part), std::string::npos) << Part << " in: " << Text;
    EXPECT_EQ(Text.find("a text file that"), std::string::npos) << Text;
    EXPECT_LT(Text.size(), 1000u) << "a few names, not all";
  }
  for (int I = 0; I < Links + Files; ++I)
    EXPECT_EQ(ReadBytes(Folder.Path() / ("n" + std::to_string(I) + ".txt")), "the name's new file");
}

}  // namespace

}  // namespace fp
