// The reader, holdtext, run as users run it.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/TextArchive.h"
#include "platform/faults.h"
#include "platform/storage.h"
#include "tests/archive/helpers.h"
#include "tests/archive/holdtext_run.h"
#include "tests/support/support.h"
#include "tools/holdtext/display.h"
#include "tools/holdtext/names.h"

namespace fp {

namespace {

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
    // The hand-off takes the text file out of the folder, so afterwards its contents live in the
    // archive alone. The key is worked out from the path, which needs no file by then; a failed
    // store is rethrown by StoreHeld.
    const fs::path Path = Program() / Name;
    WriteFile(Path, Content);
    StoreHeld(*HoldDataSet, Path);
    return ArchiveKey(Path);
  }
  TRun Run(const std::vector<std::string>& Args) { return Holdtext(Temp.Root(), Args); }

  // Declared before HoldDataSet and so destroyed after it: the dataset is released before the
  // folder with its archive is removed.
  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
};

std::string Arg(const fs::path& Path) { return Bytes(Path); }

// Takes one set of files through the store and then verify, list, extract and cat. The steps build
// on each other: the extract of everything leaves the notes.txt that the refused and the forced
// extract then work on.
TEST(Holdtext, ListExtractAndVerifyGiveTheStoredFilesBack) {
  TReaderFolder Folder;
  std::string Binary;
  // Every byte value occurs, zero, carriage return and newline among them: 70000 bytes are 273
  // full rounds of 256 and 112 more. The length is also above 65535, more than 16 bits can count.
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
    // A line is the size, a tab and the key; for notes.txt the size is 23. The first tab is the
    // divider, since a tab in a key would be shown as \x09.
    const std::size_t Tab = Line.find('\t');
    // Has to stop the test here: npos + 1 wraps to 0, and the whole line would be filed as both
    // key and size.
    ASSERT_NE(Tab, std::string::npos) << Line;
    Listed[Line.substr(Tab + 1)] = Line.substr(0, Tab);
  }
  ASSERT_EQ(Listed.size(), Stored.size()) << List.Out;
  for (const auto& [Key, Content] : Stored) {
    SCOPED_TRACE(Key);
    // A Windows key's backslashes are its separators, and list shows them single.
    ASSERT_TRUE(Listed.contains(DisplayedKey(Key))) << List.Out;
    EXPECT_EQ(Listed[DisplayedKey(Key)], std::to_string(Content.size()));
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
  // The contents are changed first; otherwise a wrongly replaced file would look the same as one
  // left alone.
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
    // The key is given as the path in its own case. Comparing the whole output also shows that
    // newlines and zero bytes pass through unaltered, which matters on Windows, where a stream in
    // text mode turns a newline into two characters.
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

// Each hostile key ends in something that is not a plain file name on at least one system: a dot
// component, nothing at all, a drive, a stream, a device name or a trailing space. Some are
// refused everywhere, so the exit status is a failure on Linux too, while the good record is still
// written.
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
  // MakeArchive sets no exact name, so extract falls back on the key and the file is called
  // KEPT.TXT, in capitals.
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
    // These are last components: D:\A\C:B is split at its backslashes and leaves C:B, and
    // /A/X.TXT:STREAM leaves X.TXT:STREAM. C:EVIL.TXT is one component as it stands.
    EXPECT_TRUE(Name == "C:EVIL.TXT" || Name == "C:B" || Name == "NUL.TXT" || Name == "B. " ||
                Name == "X.TXT:STREAM")
        << "unexpected file";
  }
  EXPECT_EQ(ReadFile(Output / "KEPT.TXT"), "kept");
  // A followed .. would end up beside the output folder, in Temp.Root(). The two capture files are
  // already removed by Holdtext, so two names are left.
  EXPECT_EQ(Names(Temp.Root()), (std::set<std::string>{ArchiveFileName, "out"}));
  EXPECT_EQ(ReadFile(Archive), Before);
}

TEST(Holdtext, ADamagedArchiveFailsVerifyAndList) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName;
  MakeArchive(Archive, {{"/A/ONE.TXT", "one"}});
  std::string Damaged = ReadFile(Archive);
  // An exclusive or with a nonzero value changes the byte whatever it was, so the file is sure to
  // differ, and its length stays the same.
  Damaged[Damaged.size() - 6] ^= 0x10;
  WriteFile(Archive, Damaged);
  for (const std::vector<std::string>& Args :
       std::vector<std::vector<std::string>>{{"verify", Arg(Archive)}, {"list", Arg(Archive)}}) {
    SCOPED_TRACE(Args[0]);
    const TRun Run = Holdtext(Temp.Root(), Args);
    EXPECT_EQ(Run.ExitCode, 1);
    EXPECT_EQ(Run.Out, "");
    EXPECT_NE(Run.Err.find("checksum"), std::string::npos) << Run.Err;
    EXPECT_NE(Run.Err.find(ArchiveFileName), std::string::npos) << Run.Err;
  }
  EXPECT_EQ(ReadFile(Archive), Damaged);
}

// One of three records is damaged, and cat and extract must still hand out the others. The exit
// status is 1 even for cat of an intact record, so a script cannot take output from a damaged
// archive for a full success.
TEST(Holdtext, CatAndExtractGiveBackEveryIntactRecordOfADamagedArchiveAndNameTheDamage) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName;
  const fs::path Output = Temp.Root() / "out";
  MakeArchive(Archive, {{"/A/ONE.TXT", "one-contents"},
                        {"/A/TWO.TXT", "two-contents"},
                        {"/A/THREE.TXT", "three-contents"}});
  std::string Damaged = ReadFile(Archive);
  // Turns the o of two into n, so the file holds twn-contents. The length is unchanged, so the
  // other records stay where they were, and the key can still be read and named.
  Damaged[Damaged.find("two-contents") + 2] ^= 0x01;
  WriteFile(Archive, Damaged);
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;  // after the command and the archive
    std::string Out;
    std::set<std::string> Files;  // in the output folder afterwards
    // An empty string is found at position 0 of any text, so the cases without a message of their
    // own pass this check.
    const char* Said;             // besides the damage, on standard error
  };
  const std::vector<TCase> Cases = {
      {"cat of an intact record", {"cat", "/A/ONE.TXT"}, "one-contents", {}, ""},
      {"cat of the damaged one", {"cat", "/A/TWO.TXT"}, "", {}, "no record has the key /A/TWO.TXT"},
      {"extract of all", {"extract", "-o", Arg(Output)}, "", {"ONE.TXT", "THREE.TXT"}, ""},
      {"extract by key, the damaged one among them",
       {"extract", "/A/TWO.TXT", "/A/THREE.TXT", "-o", Arg(Output)},
       "",
       {"THREE.TXT"},
       "no record has the key /A/TWO.TXT"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    fs::remove_all(Output);
    // cat writes no files, but Names throws on a missing folder, so the empty folder is made for
    // each case.
    fs::create_directory(Output);
    std::vector<std::string> Args = {Case.Args[0], Arg(Archive)};
    Args.insert(Args.end(), Case.Args.begin() + 1, Case.Args.end());
    const TRun Run = Holdtext(Temp.Root(), Args);
    EXPECT_EQ(Run.ExitCode, 1) << "damage is never a success";
    EXPECT_EQ(Run.Out, Case.Out);
    EXPECT_EQ(Names(Output), Case.Files);
    for (const std::string& Name : Case.Files)
      EXPECT_EQ(ReadFile(Output / Name), Name == "ONE.TXT" ? "one-contents" : "three-contents");
    EXPECT_NE(Run.Err.find("is damaged: the record /A/TWO.TXT at offset"), std::string::npos)
        << Run.Err;
    EXPECT_NE(Run.Err.find("checksum"), std::string::npos) << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Said), std::string::npos) << Run.Err;
  }
  EXPECT_EQ(ReadFile(Archive), Damaged);

  // A last store cut short is no damage: the archive is read as the program reads it.
  MakeArchive(Archive, {{"/A/ONE.TXT", "one-contents"}});
  // ReadFile has returned the old bytes before WriteFile empties the file, as an argument is
  // evaluated before the call. The nine bytes added stop short of a whole record.
  WriteFile(Archive, ReadFile(Archive) + "RCD1 torn");
  const TRun Torn = Holdtext(Temp.Root(), {"cat", Arg(Archive), "/A/ONE.TXT"});
  EXPECT_EQ(Torn.ExitCode, 0) << Torn.Err;
  EXPECT_EQ(Torn.Out, "one-contents");
  EXPECT_EQ(Torn.Err, "");
}

// Runs verify, then salvage into a new file, then salvage over an existing one. Salvage ends with
// status 0 although two records are lost, where cat and extract answer 1 for a damaged archive.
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
  // Turns the N of ONE into O. The key is then /A/OOE.TXT and cannot be relied on, so verify
  // speaks of a record at an offset and gives no name. Both positions come from Sound, and no byte
  // moves.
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
  // With the archive sound again a forced salvage has three records to write in place of one, so
  // the count shows that the file was really replaced.
  WriteFile(Archive, Sound);
  const TRun Forced = Holdtext(Temp.Root(), {"salvage", Arg(Archive), "-o", Arg(Saved), "--force"});
  EXPECT_EQ(Forced.ExitCode, 0) << Forced.Err;
  EXPECT_EQ(Records(Saved).size(), 3u);
  // Output and input are one path here; --force must not lift that refusal, and the archive has to
  // come out unchanged.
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

// Help goes to standard output with status 0. A wrong command line gives status 2 and a message on
// standard error alone, which keeps it apart from status 1 for a failure with the archive.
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
  // No command, an unknown one, no archive, one argument too many, an unknown option, cat without
  // a key and salvage without -o. No file a exists, so status 2 rather than 1 shows that the
  // arguments are checked before the archive is opened.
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

// Displayed doubles each backslash, unlike DisplayedKey, which can keep a Windows key's separators
// single. Without the doubling, the byte 1B and the four characters \x1B would be shown alike.
TEST(Holdtext, NamesAreShownEscapedSoThatTheyNameOneByteStringAndMoveNothing) {
  struct TCase {
    std::string Bytes, Shown;
  };
  // Several rows sit on the edges of a range. U+0080 and U+009F are escaped and U+00A0 is not;
  // U+202A and U+202E are escaped, their neighbours U+2029 and U+202F are not; the same goes for
  // U+2066 and U+2069 between U+2065 and U+206A. Bytes that are not valid UTF-8 are escaped one by
  // one, such as C3 without its second byte.
  const std::vector<TCase> Cases = {
      {"/A/PLAIN.TXT", "/A/PLAIN.TXT"},
      {"gr\xC3\xBC\xC3\x9F"
       "e",
       "gr\xC3\xBC\xC3\x9F"
       "e"},
      {"\x1B[2J\a\t\n\x7F", "\\x1B[2J\\x07\\x09\\x0A\\x7F"},
      {"\xC2\x80\xC2\x9B"
       "31m\xC2\x9F\xC2\xA0",
       "\\u{0080}\\u{009B}31m\\u{009F}\xC2\xA0"},
      {"\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF",
       "\xE2\x80\xA9\\u{202A}\\u{202E}\xE2\x80\xAF"},
      {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA",
       "\xE2\x81\xA5\\u{2066}\\u{2069}\xE2\x81\xAA"},
      {"C:\\DATA\\X.TXT", "C:\\\\DATA\\\\X.TXT"},
      // Written out, the shown forms of a byte and of its spelling differ.
      {"\\x1B", "\\\\x1B"},
      {"\xFF\xC3(\xC0\x80", "\\xFF\\xC3(\\xC0\\x80"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // an unpaired surrogate, as Windows names may hold
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(::testing::PrintToString(Case.Bytes));
    EXPECT_EQ(Displayed(Case.Bytes), Case.Shown);
  }
}

TEST(Holdtext, ListAndExtractShowHostileNamesEscaped) {
  struct TCase {
    std::string Key, Shown;
    bool WindowsName;  // whether a Windows file can have the name the key ends in
  };
  const std::vector<TCase> Cases = {
      {"/A/ESC\x1B]0;OWNED\x07.TXT", "/A/ESC\\x1B]0;OWNED\\x07.TXT", false},
      {"/A/C1\xC2\x9B"
       "31m.TXT",
       "/A/C1\\u{009B}31m.TXT", true},
      {"/A/RLO\xE2\x80\xAEtxt.EXE", "/A/RLO\\u{202E}txt.EXE", true},
      // One component: a Linux name's backslashes are characters, which Windows names lack.
      {"/A\\B\\\xE2\x81\xA6SLASH.TXT", "/A\\\\B\\\\\\u{2066}SLASH.TXT", false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Shown);
    if (!Case.WindowsName && sizeof(fs::path::value_type) == 2) {
      std::cout << "skipped on Windows, whose names hold no control characters: " << Case.Shown
                << "\n";
      continue;
    }
    TTempFolder Temp;
    const fs::path Archive = Temp.Root() / ArchiveFileName;
    const fs::path Output = Temp.Root() / "out";
    MakeArchive(Archive, {{Case.Key, "hostile"}});

    const TRun List = Holdtext(Temp.Root(), {"list", Bytes(Archive)});
    EXPECT_EQ(List.ExitCode, 0) << List.Err;
    EXPECT_EQ(List.Out, "7\t" + Case.Shown + "\n");

    // A folder at the record's name makes the system refuse the file, in a message of its own
    // that names the path.
    const std::string Last(LastComponent(Case.Key));
    // The folder kept inside it shows at the end that --force has not removed the folder that
    // stood in the way.
    fs::create_directories(Output / *PathFromBytes(Last) / "kept");
    const TRun Extract =
        Holdtext(Temp.Root(), {"extract", Bytes(Archive), "-o", Bytes(Output), "--force"});
    EXPECT_EQ(Extract.ExitCode, 1);
    EXPECT_NE(Extract.Err.find(Case.Shown), std::string::npos) << Extract.Err;
    EXPECT_NE(Extract.Err.find(Displayed(Last) + "\""), std::string::npos) << Extract.Err;
    // The cast matters: where char is signed, a UTF-8 byte such as C3 is negative and would count
    // as below 20 hex.
    for (const char Byte : Extract.Err + List.Out)
      EXPECT_TRUE(Byte == '\n' || Byte == '\t' || static_cast<unsigned char>(Byte) >= 0x20)
          << "a raw control byte: " << Extract.Err;
    // These sequences are made of bytes of 80 hex and above, which pass the loop before, so they
    // are searched for whole.
    for (const char* Raw : {"\xC2\x9B", "\xE2\x80\xAE", "\xE2\x81\xA6"})
      EXPECT_EQ((Extract.Err + List.Out).find(Raw), std::string::npos) << Extract.Err;
    EXPECT_TRUE(fs::is_directory(Output / *PathFromBytes(Last) / "kept"));
  }
}

// The name that cannot be written is the second of five, so the three after it show that extract
// goes on. The status is still 1.
TEST(Holdtext, ATooLongNameIsReportedAndTheOtherRecordsAreWritten) {
  std::string Accents;
  // 256 times é is 512 bytes and 256 UTF-16 units; with .txt that is 516 and 260, over the limit
  // on either system.
  for (int I = 0; I < 256; ++I) Accents += "\xC3\xA9";
  // Longer than any file system's limit of 255 bytes (Linux) or 255 UTF-16 units (Windows).
  const std::string TooLong = Accents + ".txt";
  // Room for no suffix: the temporary file needs a name of its own.
  const std::string Longest = std::string(251, 'N') + ".TXT";
  // 246 and 4 make 250 bytes, five short of the limit, while Longest has 251 and 4, exactly 255. A
  // temporary name made by adding more than five characters to Near would not fit either.
  const std::string Near = std::string(246, 'M') + ".TXT";
  struct TCase {
    std::string Name;
    bool Written;
  };
  const std::vector<TCase> Cases = {
      {"FIRST.TXT", true}, {TooLong, false}, {Near, true}, {Longest, true}, {"LAST.TXT", true}};
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName;
  const fs::path Output = Temp.Root() / "out";
  std::vector<std::pair<std::string, std::string>> Rows;
  for (const TCase& Case : Cases) Rows.push_back({"/A/" + Case.Name, "content of " + Case.Name});
  MakeArchive(Archive, Rows);

  const TRun Run = Holdtext(Temp.Root(), {"extract", Bytes(Archive), "-o", Bytes(Output)});
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_NE(Run.Err.find("/A/" + TooLong), std::string::npos) << Run.Err;
  std::set<std::string> Expected;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name.size());
    if (!Case.Written) continue;
    Expected.insert(Case.Name);
    EXPECT_EQ(ReadFile(Output / *PathFromBytes(Case.Name)), "content of " + Case.Name);
  }
  EXPECT_EQ(Names(Output), Expected) << "a temporary file left behind";
}

// extract puts each file in place unflushed and flushes them all together at the end; a
// failed flush is raised.
TEST(Holdtext, FilesExtractedTogetherAreFlushedTogetherAndAFailedFlushIsRaised) {
  // Works on TFileReplacement directly, since the call counts and faults belong to the process
  // that makes the calls and would not show those of a holdtext run.
  constexpr bool Windows = sizeof(fs::path::value_type) == 2;
  for (const bool Force : {false, true}) {
    SCOPED_TRACE(Force ? "replacing files" : "new files");
    TTempFolder Temp;
    // The pass before has flushed, and this one expects a count of 0, so the counts have to start
    // afresh.
    ClearFaults();
    std::vector<fs::path> Targets;
    for (const char* Name : {"a.txt", "b.txt", "c.txt"}) {
      Targets.push_back(Temp.Root() / Name);
      if (Force) WriteFile(Targets.back(), "old");
      TFileReplacement Out(Targets.back(),
                           {.ShortPrefix = {}, .ArchiveRules = false, .FlushLater = true});
      // Each name is 5 bytes long and is written as the file's contents, which lets the loop below
      // compare a file with its own name.
      Out.Write(Name, 5);
      Out.Commit(Force);
    }
    // Neither the files nor their folder may have been flushed yet, although the files are already
    // in place under their final names.
    EXPECT_EQ(CallCount(TSyscall::Flush), 0) << "flushed one at a time";
    EXPECT_EQ(CallCount(TSyscall::FlushFolder), 0) << "flushed one at a time";
    for (const fs::path& Target : Targets) EXPECT_EQ(ReadFile(Target), Bytes(Target.filename()));
    EXPECT_EQ(Names(Temp.Root()), (std::set<std::string>{"a.txt", "b.txt", "c.txt"}))
        << "a temporary file left";
    FlushWritten(Targets);
    // Linux: one syncfs for the one file system; Windows flushes each file.
    EXPECT_EQ(CallCount(TSyscall::Flush), Windows ? 3 : 1);

    TFault Fault;
    Fault.Call = TSyscall::Flush;
    InjectFault(Fault);
    EXPECT_THROW(FlushWritten(Targets), EFCreateError);
    ClearFaults();
  }
}

}  // namespace

}  // namespace fp
