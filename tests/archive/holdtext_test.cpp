// The reader, holdtext, run as users run it.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "TextArchive.h"
#include "helpers.h"
#include "support.h"

namespace {

struct TRun {
  int ExitCode = -1;
  std::string Out, Err;
};

// Runs the built holdtext in Folder and collects what it printed.
TRun Holdtext(const fs::path& Folder, const std::vector<std::string>& Args) {
  TChildOptions Options;
  Options.StdoutFile = Folder / "holdtext.out";
  Options.StderrFile = Folder / "holdtext.err";
  Options.WorkingDir = Folder;
  TRun Run;
  {
    TChildProcess Child(TestBinaryDir() / "holdtext", Args, Options);
    EXPECT_TRUE(Child.WaitForExit(std::chrono::seconds(120))) << "holdtext did not end";
    Run.ExitCode = Child.ExitCode();
  }
  Run.Out = ReadFile(Options.StdoutFile);
  Run.Err = ReadFile(Options.StderrFile);
  fs::remove(Options.StdoutFile);
  fs::remove(Options.StderrFile);
  return Run;
}

// A program folder whose archive holds a few stored files, and a folder to extract into.
class TReaderFolder {
 public:
  TReaderFolder() {
    fs::create_directory(Program());
    PrepareArchive(HoldDataSet, Program());
  }
  fs::path Program() const { return Temp.Root() / "program"; }
  fs::path Archive() const { return Program() / ArchiveFileName; }
  fs::path Output() const { return Temp.Root() / "out"; }
  // Stores a text file; answers its key.
  std::string Store(const fs::path& Name, const std::string& Content) {
    const fs::path Path = Program() / Name;
    WriteFile(Path, Content);
    StoreTextFile(*HoldDataSet, Path);
    return ArchiveKey(Path);
  }
  TRun Run(const std::vector<std::string>& Args) { return Holdtext(Temp.Root(), Args); }

  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
};

std::string Arg(const fs::path& Path) { return Bytes(Path); }

TEST(Holdtext, ListExtractAndVerifyGiveTheStoredFilesBack) {
  TReaderFolder Folder;
  std::string Binary;
  for (int I = 0; I < 70000; ++I) Binary.push_back(static_cast<char>(I % 256));
  const std::vector<std::pair<fs::path, std::string>> Files = {
      {"notes.txt", "first line\nsecond line\n"},
      {"empty.txt", ""},
      {"binary.txt", Binary},
      {*PathFromBytes("gr\xC3\xBC\xC3\x9F"
                      "e.txt"),
       "non-ASCII name"},
  };
  std::map<std::string, std::string> Stored;
  for (const auto& [Name, Content] : Files) Stored[Folder.Store(Name, Content)] = Content;
  const std::string Before = ReadFile(Folder.Archive());

  const TRun Verify = Folder.Run({"verify", Arg(Folder.Archive())});
  EXPECT_EQ(Verify.ExitCode, 0) << Verify.Err;

  const TRun List = Folder.Run({"list", Arg(Folder.Archive())});
  EXPECT_EQ(List.ExitCode, 0) << List.Err;
  EXPECT_EQ(List.Err, "");
  std::map<std::string, std::string> Listed;
  std::istringstream Lines(List.Out);
  for (std::string Line; std::getline(Lines, Line);) {
    const std::size_t Tab = Line.find('\t');
    ASSERT_NE(Tab, std::string::npos) << Line;
    Listed[Line.substr(Tab + 1)] = Line.substr(0, Tab);
  }
  ASSERT_EQ(Listed.size(), Stored.size()) << List.Out;
  for (const auto& [Key, Content] : Stored) {
    SCOPED_TRACE(Key);
    ASSERT_TRUE(Listed.contains(Key)) << List.Out;
    EXPECT_EQ(Listed[Key], std::to_string(Content.size()));
  }

  const TRun Extract = Folder.Run({"extract", Arg(Folder.Archive()), "-o", Arg(Folder.Output())});
  EXPECT_EQ(Extract.ExitCode, 0) << Extract.Err;
  for (const auto& [Name, Content] : Files) {
    SCOPED_TRACE(Bytes(Name));
    // Keys are upper-cased; the files come back under their exact names all the same.
    EXPECT_EQ(ReadFile(Folder.Output() / Name), Content);
  }
  EXPECT_EQ(Names(Folder.Output()).size(), Files.size());

  // One key, given as the user types the path; an existing file is replaced only on request.
  const std::string Notes = Arg(Folder.Program() / "notes.txt");
  WriteFile(Folder.Output() / "notes.txt", "changed by the user");
  const TRun Refused =
      Folder.Run({"extract", Arg(Folder.Archive()), Notes, "-o", Arg(Folder.Output())});
  EXPECT_NE(Refused.ExitCode, 0);
  EXPECT_NE(Refused.Err.find("notes.txt"), std::string::npos) << Refused.Err;
  EXPECT_EQ(ReadFile(Folder.Output() / "notes.txt"), "changed by the user");
  const TRun Forced =
      Folder.Run({"extract", Arg(Folder.Archive()), Notes, "-o", Arg(Folder.Output()), "--force"});
  EXPECT_EQ(Forced.ExitCode, 0) << Forced.Err;
  EXPECT_EQ(ReadFile(Folder.Output() / "notes.txt"), Files[0].second);

  // One record's bytes on standard output, as they are.
  for (const auto& [Name, Content] : Files) {
    SCOPED_TRACE(Bytes(Name));
    const TRun Cat = Folder.Run({"cat", Arg(Folder.Archive()), Arg(Folder.Program() / Name)});
    EXPECT_EQ(Cat.ExitCode, 0) << Cat.Err;
    EXPECT_EQ(Cat.Out, Content);
  }
  const TRun NoCat = Folder.Run({"cat", Arg(Folder.Archive()), "/no/such/key"});
  EXPECT_EQ(NoCat.ExitCode, 1);
  EXPECT_EQ(NoCat.Out, "");

  const TRun Unknown =
      Folder.Run({"extract", Arg(Folder.Archive()), "/no/such/key", "-o", Arg(Folder.Output())});
  EXPECT_NE(Unknown.ExitCode, 0);
  EXPECT_NE(Unknown.Err.find("/no/such/key"), std::string::npos) << Unknown.Err;

  // The program would collect text files written beside the archive straight back.
  const TRun Beside = Folder.Run({"extract", Arg(Folder.Archive()), "-o", Arg(Folder.Program())});
  EXPECT_NE(Beside.ExitCode, 0);
  EXPECT_NE(Beside.Err.find("own folder"), std::string::npos) << Beside.Err;

  EXPECT_EQ(ReadFile(Folder.Archive()), Before) << "the reader changed the archive";
  EXPECT_EQ(Names(Folder.Program()), std::set<std::string>{ArchiveFileName});
}

TEST(Holdtext, RefusesKeysThatWouldEscapeTheOutputFolder) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName;
  const fs::path Output = Temp.Root() / "out";
  const std::vector<std::string> Hostile = {
      "..",
      "/tmp/..",
      "C:\\DATA\\..",
      "/ENDS/WITH/SLASH/",
      "C:\\X\\",
      "C:EVIL.TXT",
      "D:\\A\\C:B",
      "\\\\?\\C:\\..",
      "/A/.",
      "",
      "/A/NUL.TXT",
      "/A/B. ",
      "/A/X.TXT:STREAM",
  };
  std::vector<std::pair<std::string, std::string>> Rows = {{"/SAFE/KEPT.TXT", "kept"}};
  for (const std::string& Key : Hostile) Rows.push_back({Key, "hostile " + Key});
  MakeArchive(Archive, Rows);
  const std::string Before = ReadFile(Archive);

  const TRun Run = Holdtext(Temp.Root(), {"extract", Arg(Archive), "-o", Arg(Output)});
  EXPECT_NE(Run.ExitCode, 0);
  EXPECT_NE(Run.Err.find("refusing"), std::string::npos) << Run.Err;
  // The names Windows would reinterpret are plain on Linux, and written there, inside the
  // folder; nothing lands anywhere else.
  for (const auto& Name : Names(Output)) {
    SCOPED_TRACE(Name);
    if (Name == "KEPT.TXT") continue;
    EXPECT_FALSE(sizeof(fs::path::value_type) == 2) << "written on Windows";
    EXPECT_TRUE(Name == "C:EVIL.TXT" || Name == "C:B" || Name == "NUL.TXT" || Name == "B. " ||
                Name == "X.TXT:STREAM")
        << "unexpected file";
  }
  EXPECT_EQ(ReadFile(Output / "KEPT.TXT"), "kept");
  EXPECT_EQ(Names(Temp.Root()), (std::set<std::string>{ArchiveFileName, "out"}));
  EXPECT_EQ(ReadFile(Archive), Before);
}

TEST(Holdtext, ADamagedArchiveFailsVerifyAndTheOtherCommands) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName;
  MakeArchive(Archive, {{"/A/ONE.TXT", "one"}});
  std::string Damaged = ReadFile(Archive);
  Damaged[Damaged.size() - 6] ^= 0x10;
  WriteFile(Archive, Damaged);
  for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
           {"verify", Arg(Archive)},
           {"list", Arg(Archive)},
           {"cat", Arg(Archive), "/A/ONE.TXT"},
           {"extract", Arg(Archive), "-o", Arg(Temp.Root() / "out")}}) {
    SCOPED_TRACE(Args[0]);
    const TRun Run = Holdtext(Temp.Root(), Args);
    EXPECT_EQ(Run.ExitCode, 1);
    EXPECT_NE(Run.ExitCode, 0);
    EXPECT_EQ(Run.Out, "");
    EXPECT_NE(Run.Err.find("checksum"), std::string::npos) << Run.Err;
    EXPECT_NE(Run.Err.find(ArchiveFileName), std::string::npos) << Run.Err;
  }
  EXPECT_EQ(ReadFile(Archive), Damaged);
}

TEST(Holdtext, VerifyNamesEachDamagedRecordAndSalvageKeepsEveryIntactOne) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName, Saved = Temp.Root() / "saved.cds";
  MakeArchive(Archive, {{"/A/ONE.TXT", "one-contents"},
                        {"/A/TWO.TXT", "two-contents"},
                        {"/A/THREE.TXT", "three-contents"}});
  const std::string Sound = ReadFile(Archive);
  // A flipped bit in a record's contents leaves its key readable; one in its key does not.
  std::string Damaged = Sound;
  Damaged[Sound.find("two-contents") + 2] ^= 0x01;
  Damaged[Sound.find("/A/ONE.TXT") + 4] ^= 0x01;
  WriteFile(Archive, Damaged);

  const TRun Verify = Holdtext(Temp.Root(), {"verify", Arg(Archive)});
  EXPECT_EQ(Verify.ExitCode, 1);
  EXPECT_EQ(Verify.Out, "");
  EXPECT_NE(Verify.Err.find("the record /A/TWO.TXT at offset"), std::string::npos) << Verify.Err;
  EXPECT_NE(Verify.Err.find("a record at offset"), std::string::npos) << Verify.Err;
  EXPECT_NE(Verify.Err.find("holdtext salvage"), std::string::npos) << Verify.Err;

  const TRun Salvage = Holdtext(Temp.Root(), {"salvage", Arg(Archive), "-o", Arg(Saved)});
  EXPECT_EQ(Salvage.ExitCode, 0) << Salvage.Err;
  EXPECT_NE(Salvage.Err.find("/A/TWO.TXT"), std::string::npos) << Salvage.Err;
  EXPECT_EQ(Records(Saved),
            (std::map<std::string, std::string>{{"/A/THREE.TXT", "three-contents"}}));
  EXPECT_EQ(Holdtext(Temp.Root(), {"verify", Arg(Saved)}).ExitCode, 0) << "a sound archive";
  EXPECT_EQ(ReadFile(Archive), Damaged) << "the damaged archive is never written";

  const std::string Kept = ReadFile(Saved);
  const TRun Again = Holdtext(Temp.Root(), {"salvage", Arg(Archive), "-o", Arg(Saved)});
  EXPECT_EQ(Again.ExitCode, 1);
  EXPECT_NE(Again.Err.find("--force"), std::string::npos) << Again.Err;
  EXPECT_EQ(ReadFile(Saved), Kept);
  WriteFile(Archive, Sound);
  const TRun Forced = Holdtext(Temp.Root(), {"salvage", Arg(Archive), "-o", Arg(Saved), "--force"});
  EXPECT_EQ(Forced.ExitCode, 0) << Forced.Err;
  EXPECT_EQ(Records(Saved).size(), 3u);
  EXPECT_NE(
      Holdtext(Temp.Root(), {"salvage", Arg(Archive), "-o", Arg(Archive), "--force"}).ExitCode, 0)
      << "never over the archive it reads";
  EXPECT_EQ(ReadFile(Archive), Sound);
}

TEST(Holdtext, VersionNamesTheProgramAndTheFormatsItReads) {
  TTempFolder Temp;
  const TRun Run = Holdtext(Temp.Root(), {"--version"});
  EXPECT_EQ(Run.ExitCode, 0);
  EXPECT_TRUE(Run.Out.starts_with("holdtext 1.0.0.0\n")) << Run.Out;
  EXPECT_NE(Run.Out.find("1 and 2"), std::string::npos) << Run.Out;
}

TEST(Holdtext, HelpForEachCommandAndUsageErrors) {
  TTempFolder Temp;
  for (const std::vector<std::string>& Args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"list", "--help"},
                                             {"extract", "--help"},
                                             {"verify", "--help"},
                                             {"cat", "--help"},
                                             {"salvage", "--help"}}) {
    SCOPED_TRACE(Args[0]);
    const TRun Run = Holdtext(Temp.Root(), Args);
    EXPECT_EQ(Run.ExitCode, 0);
    EXPECT_NE(Run.Out.find("Usage: holdtext"), std::string::npos) << Run.Out;
  }
  for (const std::vector<std::string>& Args :
       std::vector<std::vector<std::string>>{{},
                                             {"unpack", "x"},
                                             {"list"},
                                             {"list", "a", "b"},
                                             {"extract", "a", "--bogus"},
                                             {"cat", "a"},
                                             {"salvage", "a"}}) {
    SCOPED_TRACE(::testing::PrintToString(Args));
    const TRun Run = Holdtext(Temp.Root(), Args);
    EXPECT_EQ(Run.ExitCode, 2);
    EXPECT_EQ(Run.Out, "");
    EXPECT_NE(Run.Err, "");
  }
}

}  // namespace
