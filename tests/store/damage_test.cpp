// Damage to an archive the program wrote, and last stores cut short: bytes shifted, a frame
// duplicated in place, a flipped bit in each field of the last commit, the file cut, a block of
// the last store zeroed, a flipped bit in the gap of a record stored in steps. For each, what
// holdtext verify says the program will do (take it, cut a torn last store off, refuse it) is
// what the program does, and holdtext salvage keeps every whole record, the newest of each key.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "archive/TextArchive.h"
#include "platform/exceptions.h"
#include "platform/report.h"
#include "tests/archive/helpers.h"
#include "tests/archive/holdtext_run.h"
#include "tests/store/crashstates.h"
#include "tests/store/verifyagrees.h"

namespace fp {

namespace {

using crash::TVerdict;
using TAnswer = TVerdict;

const char* Named(TVerdict Answer) { return crash::VerdictName(Answer); }

struct TDamage {
  std::string What;
  std::string Bytes;
  std::map<std::string, std::string> Intact;  // key to contents: what salvage must keep
  TAnswer Expected = TAnswer::Refused;
  crash::TBatch Folder;  // text files still in the folder beside the archive
};

TDamage Made(std::string What, std::string Bytes, std::map<std::string, std::string> Intact,
             TAnswer Expected = TAnswer::Refused, crash::TBatch Folder = {}) {
  return {std::move(What), std::move(Bytes), std::move(Intact), Expected, std::move(Folder)};
}

// The program's answer: a store of one more file, as a fresh start makes it.
TAnswer ProgramAnswer(const fs::path& Root) {
  const fs::path Next = Root / "next.txt";
  WriteFile(Next, "next");
  const TAnswer Answer = crash::ProgramVerdict([&] {
    try {
      std::unique_ptr<TClientDataSet> HoldDataSet;
      PrepareArchive(HoldDataSet, Root);
      return StoreHeldFiles(*HoldDataSet, {Next}).empty();
    } catch (const EDatabaseError&) {
      return false;
    }
  });
  fs::remove(Next);
  return Answer;
}

// Lays out the case, then: verify, salvage, and the program, in that order (the program may
// cut the file). Answers salvage's records.
std::map<std::string, std::string> Play(const fs::path& Root, const TDamage& Case, TAnswer& Program,
                                        TAnswer& Verified) {
  const fs::path Archive = Root / ArchiveFileName;
  crash::LayOutCut(Root, Case.Bytes, {{}, {{Case.Folder, false}}});
  std::string Said;
  Verified = crash::VerifyVerdict(Archive, Said);
  const fs::path Salvaged = Root.parent_path() / (Root.filename().string() + "-salvaged.cds");
  const TRun Salvage =
      Holdtext(Root, {"salvage", Bytes(Archive), "-o", Bytes(Salvaged), "--force"});
  EXPECT_EQ(Salvage.ExitCode, 0) << Salvage.Err;
  std::map<std::string, std::string> Kept = Records(Salvaged);
  fs::remove(Salvaged);
  Program = ProgramAnswer(Root);
  EXPECT_EQ(Verified, Program) << "verify said: " << Said;
  if (Program == TAnswer::Refused) {
    EXPECT_EQ(crash::ReadBytes(Archive), Case.Bytes) << "a refused archive was written";
  }
  return Kept;
}

void Check(const fs::path& Root, const TDamage& Case) {
  SCOPED_TRACE(Case.What);
  TAnswer Program, Verified;
  const auto Kept = Play(Root, Case, Program, Verified);
  EXPECT_EQ(Program, Case.Expected) << Named(Program);
  EXPECT_EQ(Kept, Case.Intact);
  std::printf("  %-58s program: %-13s verify: %-13s salvage kept %zu of %zu\n", Case.What.c_str(),
              Named(Program), Named(Verified), Kept.size(), Case.Intact.size());
}

TEST(Damage, VerifySaysWhatTheProgramDoesAndSalvageKeepsEveryWholeRecord) {
  TTempFolder Folder;
  const fs::path Archive = Folder.Root() / ArchiveFileName;
  const auto Store = [&](const crash::TBatch& Files) {
    ASSERT_TRUE(crash::Store(Folder.Root(), Files));
  };
  const std::string B(600, 'b');
  Store({{"a.txt", "first a"}, {"b.txt", B}});
  Store({{"c.txt", "the c"}});
  Store({{"a.txt", "second a"}});  // replaces a: its commit lists the old record
  const std::string Sound = ReadFile(Archive);
  const std::string KeyA = ArchiveKey(Folder.Root() / "a.txt"),
                    KeyB = ArchiveKey(Folder.Root() / "b.txt"),
                    KeyC = ArchiveKey(Folder.Root() / "c.txt"),
                    KeyD = ArchiveKey(Folder.Root() / "d.txt");
  const std::map<std::string, std::string> All = {{KeyA, "second a"}, {KeyB, B}, {KeyC, "the c"}};
  auto WithoutB = All;
  WithoutB.erase(KeyB);
  const std::size_t InB = Sound.find(B) + 100, AtC = Sound.find(KeyC) - 36,
                    LastCommit = Sound.rfind("CMT1");
  ASSERT_EQ(Sound.size() - LastCommit, 48u) << "the last commit supersedes one record";
  const std::size_t CLength = Sound.find("CMT1", AtC) - AtC;

  std::vector<TDamage> Cases;
  Cases.push_back(Made("the archive as written", Sound, All, TAnswer::Sound));
  for (const std::size_t Count : {1u, 5u, 300u}) {
    std::string Cut = Sound;
    Cut.erase(InB, Count);
    Cases.push_back(Made(std::to_string(Count) + " bytes cut from a record", Cut, WithoutB));
  }
  std::string Inserted = Sound;
  Inserted.insert(AtC, "xyz");
  Cases.push_back(Made("bytes inserted before a frame", Inserted, All));
  std::string Duplicated = Sound;
  Duplicated.insert(AtC + CLength, Sound.substr(AtC, CLength));
  Cases.push_back(Made("a frame duplicated in place", Duplicated, All));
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
    Cases.push_back(Made(std::string("a flip in the last commit's ") + Field, Flipped, All));
  }
  // The last store's commit lost after its flush returned (the text file is gone): its record
  // is whole, and the newest version of a.
  Cases.push_back(Made("the last 20 bytes cut", Sound.substr(0, Sound.size() - 20), All));
  // Cut in half: what is whole before the cut is kept (a's first version was erased).
  {
    const std::string Half = Sound.substr(0, Sound.size() / 2);
    std::map<std::string, std::string> Whole;
    for (const auto& [Key, Contents] : All)
      if (Sound.find(Contents) + Contents.size() <= Half.size()) Whole[Key] = Contents;
    Cases.push_back(Made("the archive cut in half", Half, Whole));
  }

  // A last store of a record over several disk blocks, its commit whole.
  std::string D(20000, 'd');
  for (std::size_t I = 0; I < D.size(); I += 97) D[I] = static_cast<char>('a' + I % 26);
  Store({{"d.txt", D}});
  const std::string WithD = ReadFile(Archive);
  const std::size_t AtD = WithD.find(KeyD) - 36;
  const std::size_t DBlock = (AtD / 4096 + 2) * 4096;
  ASSERT_LT(DBlock + 4096, WithD.find(D) + D.size());
  const auto Zeroed = [&](std::size_t From, std::size_t To) {
    std::string Bytes = WithD;
    for (std::size_t I = From; I < To; ++I) Bytes[I] = '\0';
    return Bytes;
  };
  const std::string HeadZeroed = Zeroed(AtD, (AtD / 4096 + 1) * 4096);
  const std::string BlockZeroed = Zeroed(DBlock, DBlock + 4096);
  // Its text file is gone: the commit's flush had returned, and the zeros are damage.
  Cases.push_back(
      Made("the last record's head zeroed to its block's end, file gone", HeadZeroed, All));
  Cases.push_back(Made("a 4 KiB block of the last record zeroed, file gone", BlockZeroed, All));
  // Its text file is still there: the store never returned, and the tail is torn.
  Cases.push_back(Made("the last record's head zeroed to its block's end, file there", HeadZeroed,
                       All, TAnswer::Cut, {{"d.txt", D}}));
  Cases.push_back(Made("a 4 KiB block of the last record zeroed, file there", BlockZeroed, All,
                       TAnswer::Cut, {{"d.txt", D}}));
  for (const TDamage& Case : Cases) Check(Folder.Root(), Case);
}

// A record dropped for standing at the offset a commit lists: a shift brings a whole record
// there, of another length (a.txt stored twice, then b.txt, bytes removed after the first
// record).
TEST(Damage, ARecordShiftedOntoASupersededOffsetIsKept) {
  TTempFolder Folder;
  ASSERT_TRUE(crash::Store(Folder.Root(), {{"a.txt", "first a"}}));
  ASSERT_TRUE(crash::Store(Folder.Root(), {{"a.txt", "second a, longer"}}));
  ASSERT_TRUE(crash::Store(Folder.Root(), {{"b.txt", "the b"}}));
  const std::string Sound = ReadFile(Folder.Root() / ArchiveFileName);
  const std::string KeyA = ArchiveKey(Folder.Root() / "a.txt");
  const std::size_t First = Sound.find("DEL1");
  ASSERT_NE(First, std::string::npos);
  const std::size_t FirstEnd = Sound.find("CMT1", First);
  const std::map<std::string, std::string> Both = {{KeyA, "second a, longer"},
                                                   {ArchiveKey(Folder.Root() / "b.txt"), "the b"}};
  std::string Shifted = Sound;
  Shifted.erase(FirstEnd, 32);  // the first commit: a's second record moves onto its place
  Check(Folder.Root(), Made("the first commit removed", Shifted, Both));
  Shifted = Sound;
  Shifted.erase(First, FirstEnd + 32 - First);  // and the erased record: onto the listed offset
  Check(Folder.Root(), Made("the first record and commit removed", Shifted, Both));
}

}  // namespace

namespace {

// A flipped bit in the gap of a record stored in steps, once its store returned: the erased
// frame over the gap fails, the record after it is whole. The program refuses the file (the
// record's text file is gone) and salvage keeps that record.
TEST(Damage, AFlipInTheGapOfARecordStoredInStepsCostsNoRecord) {
  const crash::TSmallSteps Small;
  const crash::TSteppedWorkload Work = crash::SteppedWorkload();
  TTempFolder Folder;
  ASSERT_TRUE(crash::Store(Folder.Root(), Work.Base));
  const auto Returned = crash::StoreInSteps(Folder.Root(), Work.Large, Work.First, Work.Second);
  ASSERT_TRUE(Returned[0] && Returned[1] && Returned[2]);
  const fs::path Archive = Folder.Root() / ArchiveFileName;
  const std::string Sound = ReadFile(Archive);
  const std::map<std::string, std::string> All = Records(Archive);
  // The erased frame over the gap: the longest one.
  std::size_t Gap = std::string::npos, GapLength = 0;
  for (std::size_t At = Sound.find("DEL1"); At != std::string::npos;
       At = Sound.find("DEL1", At + 1)) {
    std::size_t Length = 0;  // a frame of the file in memory: its length fits
    for (int I = 3; I >= 0; --I)
      Length =
          Length << 8 | static_cast<unsigned char>(Sound[At + 4 + static_cast<std::size_t>(I)]);
    if (Length > GapLength) Gap = At, GapLength = Length;
  }
  ASSERT_GT(GapLength, 8192u);
  for (const std::size_t Into : {std::size_t{100}, GapLength / 2, GapLength - 1}) {
    std::string Flipped = Sound;
    Flipped[Gap + Into] ^= 0x20;
    Check(Folder.Root(),
          Made("a flip " + std::to_string(Into) + " bytes into the gap", Flipped, All));
  }
}

// Truncation at every disk block of a last store of many records whose store returned (their
// text files gone) and, again, with them still in the folder: salvage keeps every whole record,
// and verify says what the program does. Prints the table.
TEST(Damage, ALastStoreCutAtEveryBlockKeepsEveryWholeRecordInSalvage) {
  TTempFolder Folder;
  ASSERT_TRUE(crash::Store(Folder.Root(), {{"base.txt", "base"}}));
  const std::size_t Before = ReadFile(Folder.Root() / ArchiveFileName).size();
  crash::TBatch Last;
  for (int I = 0; I < 24; ++I)
    Last.push_back({"f" + std::to_string(100 + I) + ".txt",
                    std::string(1500 + 37 * I, static_cast<char>('A' + I))});
  ASSERT_TRUE(crash::Store(Folder.Root(), Last));
  const std::string Sound = ReadFile(Folder.Root() / ArchiveFileName);
  std::printf(
      "  cut at   whole records  kept (files gone)  kept (files there)  program / verify\n");
  int Rows = 0, Lost = 0;
  for (std::size_t Cut = (Before / 4096 + 1) * 4096; Cut < Sound.size(); Cut += 4096) {
    SCOPED_TRACE("cut at " + std::to_string(Cut));
    std::map<std::string, std::string> Whole = {{ArchiveKey(Folder.Root() / "base.txt"), "base"}};
    for (const auto& [Name, Contents] : Last)
      if (Sound.find(Contents) + Contents.size() <= Cut)
        Whole[ArchiveKey(Folder.Root() / Name)] = Contents;
    const std::string Bytes = Sound.substr(0, Cut);
    TAnswer GoneProgram, GoneVerify, ThereProgram, ThereVerify;
    const auto KeptGone =
        Play(Folder.Root(), Made("files gone", Bytes, Whole), GoneProgram, GoneVerify);
    const auto KeptThere =
        Play(Folder.Root(), Made("files there", Bytes, Whole, TAnswer::Cut, Last), ThereProgram,
             ThereVerify);
    EXPECT_EQ(KeptGone, Whole);
    EXPECT_EQ(KeptThere, Whole);
    EXPECT_EQ(GoneProgram, TAnswer::Refused);
    EXPECT_EQ(ThereProgram, TAnswer::Cut);
    Lost += static_cast<int>(Whole.size() - KeptGone.size());
    ++Rows;
    std::printf("  %6zu   %13zu  %17zu  %18zu  %s / %s, %s / %s\n", Cut, Whole.size(),
                KeptGone.size(), KeptThere.size(), Named(GoneProgram), Named(GoneVerify),
                Named(ThereProgram), Named(ThereVerify));
  }
  EXPECT_GT(Rows, 5);
  EXPECT_EQ(Lost, 0);
}

}  // namespace

namespace {

// A last store of several records whose commit reached the disk while the blocks before it came
// back zeroed: the heads of adjacent records are lost together and read as one run. The
// commit's chain proves where the frames are when the folder's files make records of lengths
// that split the run there; then the tail is the store cut short, cut and collected again. Where
// the files do not account for the run (one gone, one of another length now), it is refused.
TEST(Damage, AdjacentRecordsWithLostHeadsAreSplitWhereTheCommitProvesTheFolderFits) {
  TTempFolder Folder;
  const fs::path Archive = Folder.Root() / ArchiveFileName;
  std::string C(9000, 'c');
  for (std::size_t I = 0; I < C.size(); I += 89) C[I] = static_cast<char>('a' + I % 26);
  const crash::TBatch First = {{"a.txt", std::string(41, 'a')}};
  const std::map<std::string, std::string> Intact = {
      {ArchiveKey(Folder.Root() / "a.txt"), First[0].second}};
  // What a power cut left of Last stored after First: block 0 as the first store left it, block
  // 1 zeroed, the rest (the end of the last record and the commit) on the disk.
  const auto TornLast = [&](const crash::TBatch& Last) {
    crash::LayOutCut(Folder.Root(), "", {});
    fs::remove(Archive);
    EXPECT_TRUE(crash::Store(Folder.Root(), First));
    const std::size_t Before = crash::ReadBytes(Archive).size();
    EXPECT_TRUE(crash::Store(Folder.Root(), Last));
    std::string Bytes = crash::ReadBytes(Archive);
    for (const auto& [Name, Contents] : Last)
      EXPECT_LT(Bytes.find(ArchiveKey(Folder.Root() / Name), Before), 8192u) << Name;
    EXPECT_GT(Bytes.rfind("CMT1"), 8192u);
    for (std::size_t I = Before; I < 8192; ++I) Bytes[I] = '\0';
    return Bytes;
  };
  const crash::TBatch Two = {{"b.txt", std::string(300, 'b')}, {"c.txt", C}};
  const crash::TBatch Three = {
      {"b.txt", std::string(300, 'b')}, {"x.txt", std::string(41, 'x')}, {"c.txt", C}};
  // Two records of one length: one file of that length cannot account for both.
  const crash::TBatch Alike = {
      {"b.txt", std::string(300, 'b')}, {"e.txt", std::string(300, 'e')}, {"c.txt", C}};
  const std::string TwoLost = TornLast(Two), ThreeLost = TornLast(Three),
                    AlikeLost = TornLast(Alike);
  const crash::TBatch CGone = {Two[0]};
  const crash::TBatch BGrown = {{"b.txt", std::string(301, 'b')}, Two[1]};
  for (const TDamage& Case :
       {Made("two adjacent heads lost, both files there", TwoLost, Intact, TAnswer::Cut, Two),
        Made("three adjacent heads lost, the files there", ThreeLost, Intact, TAnswer::Cut, Three),
        Made("two adjacent heads lost, another file there too", TwoLost, Intact, TAnswer::Cut,
             {Two[0], Two[1], {"b2.txt", Two[0].second}}),
        Made("three heads lost, two of one length, all there", AlikeLost, Intact, TAnswer::Cut,
             Alike),
        Made("three heads lost, two of one length, one of them gone", AlikeLost, Intact,
             TAnswer::Refused, {Alike[0], Alike[2]}),
        Made("two adjacent heads lost, c.txt gone", TwoLost, Intact, TAnswer::Refused, CGone),
        Made("two adjacent heads lost, b.txt a byte longer now", TwoLost, Intact, TAnswer::Refused,
             BGrown),
        Made("two adjacent heads lost, the files gone", TwoLost, Intact)})
    Check(Folder.Root(), Case);
}

}  // namespace

}  // namespace fp
