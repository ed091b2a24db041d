// Damage to an archive the program wrote: bytes shifted, a frame duplicated in place, a flipped
// bit in each field of the last commit. Each is refused by the program (which writes and cuts
// nothing), named by holdtext verify, and holdtext salvage keeps every intact record.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/TextArchive.h"
#include "platform/exceptions.h"
#include "tests/archive/helpers.h"
#include "tests/archive/holdtext_run.h"

namespace {

struct TDamage {
  std::string What;
  std::string Bytes;
  std::map<std::string, std::string> Intact;  // key to contents: what salvage must keep
};

TEST(Damage, IsRefusedByTheProgramNamedByVerifyAndSalvageKeepsEveryIntactRecord) {
  TTempFolder Folder;
  const fs::path Archive = Folder.Root() / ArchiveFileName;
  const auto Store = [&](const std::vector<std::pair<std::string, std::string>>& Files) {
    std::vector<fs::path> Paths;
    for (const auto& [Name, Contents] : Files) {
      WriteFile(Folder.Root() / Name, Contents);
      Paths.push_back(Folder.Root() / Name);
    }
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Folder.Root());
    ASSERT_TRUE(StoreHeldFiles(*HoldDataSet, Paths).empty());
  };
  const std::string B(600, 'b');
  Store({{"a.txt", "first a"}, {"b.txt", B}});
  Store({{"c.txt", "the c"}});
  Store({{"a.txt", "second a"}});  // replaces a: its commit lists the old record
  const std::string Sound = ReadFile(Archive);
  const std::string KeyA = ArchiveKey(Folder.Root() / "a.txt"),
                    KeyB = ArchiveKey(Folder.Root() / "b.txt"),
                    KeyC = ArchiveKey(Folder.Root() / "c.txt");
  const std::map<std::string, std::string> All = {{KeyA, "second a"}, {KeyB, B}, {KeyC, "the c"}};
  auto WithoutB = All;
  WithoutB.erase(KeyB);
  const std::size_t InB = Sound.find(B) + 100, AtC = Sound.find(KeyC) - 36,
                    LastCommit = Sound.rfind("CMT1");
  ASSERT_EQ(Sound.size() - LastCommit, 48u) << "the last commit supersedes one record";
  const std::size_t CLength = Sound.find("CMT1", AtC) - AtC;

  std::vector<TDamage> Cases;
  for (const std::size_t Count : {1u, 5u, 300u}) {
    std::string Cut = Sound;
    Cut.erase(InB, Count);
    Cases.push_back({std::to_string(Count) + " bytes cut from a record", Cut, WithoutB});
  }
  std::string Inserted = Sound;
  Inserted.insert(AtC, "xyz");
  Cases.push_back({"bytes inserted before a frame", Inserted, All});
  std::string Duplicated = Sound;
  Duplicated.insert(AtC + CLength, Sound.substr(AtC, CLength));
  Cases.push_back({"a frame duplicated in place", Duplicated, All});
  for (const auto& [Field, Offset] :
       std::vector<std::pair<const char*, std::size_t>>{{"tag", 1},
                                                        {"sequence", 4},
                                                        {"end", 13},
                                                        {"erased-count", 20},
                                                        {"superseded offset", 24},
                                                        {"superseded length", 32},
                                                        {"chain", 40},
                                                        {"commit-crc", 44}}) {
    std::string Flipped = Sound;
    Flipped[LastCommit + Offset] = static_cast<char>(Flipped[LastCommit + Offset] ^ 0x04);
    Cases.push_back({std::string("a flip in the last commit's ") + Field, Flipped, All});
  }

  for (const TDamage& Case : Cases) {
    SCOPED_TRACE(Case.What);
    WriteFile(Archive, Case.Bytes);
    // The program refuses it and leaves it as it is; the text file stays.
    const fs::path Next = Folder.Root() / "next.txt";
    WriteFile(Next, "next");
    {
      std::unique_ptr<TClientDataSet> HoldDataSet;
      PrepareArchive(HoldDataSet, Folder.Root());
      EXPECT_THROW(StoreHeldFiles(*HoldDataSet, {Next}), EDatabaseError);
    }
    EXPECT_EQ(ReadFile(Archive), Case.Bytes) << "the damaged archive was written";
    EXPECT_TRUE(fs::exists(Next));
    // Verify names it.
    const TRun Verify = Holdtext(Folder.Root(), {"verify", Bytes(Archive)});
    EXPECT_EQ(Verify.ExitCode, 1) << Verify.Out;
    EXPECT_NE(Verify.Err.find("is damaged"), std::string::npos) << Verify.Err;
    // Salvage keeps every intact record.
    const fs::path Salvaged = Folder.Root() / "salvaged.cds";
    const TRun Salvage =
        Holdtext(Folder.Root(), {"salvage", Bytes(Archive), "-o", Bytes(Salvaged), "--force"});
    EXPECT_EQ(Salvage.ExitCode, 0) << Salvage.Err;
    EXPECT_EQ(Records(Salvaged), Case.Intact);
    fs::remove(Salvaged);
  }
}

}  // namespace
