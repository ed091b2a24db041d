// holdtext extract never writes two records to one path: names that meet, as the target file
// system compares them, are refused by name unless the user chooses (--paths, or a key), and
// --paths restores each record under its whole path, never outside the output folder. Also
// the exit status of a sound archive's verify, in words.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "platform/sysutils.h"
#include "tests/archive/helpers.h"
#include "tests/archive/holdtext_run.h"
#include "tools/holdtext/display.h"
#include "tools/holdtext/names.h"

namespace fp {

namespace {

// Names compare as Windows compares them (the Windows build, under Wine or not).
constexpr bool CaseInsensitive = sizeof(fs::path::value_type) == 2;

// A row for MakeNamedArchive. The exact name and the key are kept apart because extract writes
// files under the exact name, while refusals on standard error are matched by the upper-cased key.
struct TRecord {
  std::string Name;  // the exact name; the key is it with a-z upper-cased
  std::string Content;
};

// Unlike MakeArchive, which leaves NameField unset, this fills it too, so that a record of
// /a/notes.txt has the key /A/NOTES.TXT and still comes out as notes.txt.
void MakeNamedArchive(const fs::path& Path, const std::vector<TRecord>& Rows) {
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DefineArchiveFields(DataSet.FieldDefs);
  DataSet.CreateDataSet();
  for (const auto& [Name, Content] : Rows) {
    DataSet.Insert();
    // The upper-casing touches a-z alone: /d/é.txt becomes /D/é.TXT with the two bytes of é as
    // they were, so é and É give two different keys.
    DataSet.Fields[KeyField].SetAsString(AsciiUpperCase(Name));
    DataSet.Fields[ContentsField].SetAsString(Content);
    DataSet.Fields[NameField].SetAsString(Name);
    DataSet.Post();
  }
  DataSet.SaveToFile();
  DataSet.Close();
}

// Every file under Folder, by its path relative to it with '/' between the parts, and its
// contents.
std::map<std::string, std::string> FilesUnder(const fs::path& Folder) {
  std::map<std::string, std::string> Found;
  // A folder that was never made counts as empty, so a case that expects no files passes whether
  // or not extract created the output folder; the iterator would throw on a missing one.
  if (!fs::exists(Folder)) return Found;
  for (const auto& Entry : fs::recursive_directory_iterator(Folder)) {
    if (!Entry.is_regular_file()) continue;
    std::string Name;
    // Joining the parts by hand gives a/notes.txt on both systems, where the path's own text would
    // have a backslash on Windows. A backslash inside a Linux name stays in its part:
    // a/old\notes.txt has two parts.
    for (const fs::path& Part : fs::relative(Entry.path(), Folder))
      Name += (Name.empty() ? "" : "/") + Bytes(Part);
    Found[Name] = ReadFile(Entry.path());
  }
  return Found;
}

// Each case runs extract once and compares the exit status, the files written and the keys named
// on standard error. A refusal does not end the run: with /a/n.txt and /b/n.txt meeting,
// /a/other.txt is still written and the status is 1.
TEST(HoldtextNames, RecordsThatWouldMeetAtOneNameAreAllRefusedUnlessTheUserChooses) {
  struct TCase {
    const char* Name;
    std::vector<TRecord> Records;
    std::vector<std::string> Extra;  // keys and options after the archive and -o DIR
    int ExitCode;
    std::map<std::string, std::string> Files;
    // Each of these is named on standard error.
    std::vector<std::string> Refused;
  };
  // é is C3 A9 in UTF-8 and É is C3 89. AsciiUpperCase leaves both alone, so the archive holds two
  // records, but a file system that ignores case has room for one of the two names.
  const std::string Small = "/d/\xC3\xA9.txt", Capital = "/d/\xC3\x89.txt";
  const std::vector<TCase> Cases = {
      {"one last name in two folders",
       {{"/a/notes.txt", "a"}, {"/b/notes.txt", "b"}},
       {},
       1,
       {},
       {"/A/NOTES.TXT", "/B/NOTES.TXT"}},
      {"the same, forced: --force never chooses between records",
       {{"/a/notes.txt", "a"}, {"/b/notes.txt", "b"}},
       {"--force"},
       1,
       {},
       {"/A/NOTES.TXT", "/B/NOTES.TXT"}},
      {"a meeting pair beside a record of its own",
       {{"/a/n.txt", "a"}, {"/a/other.txt", "other"}, {"/b/n.txt", "b"}},
       {},
       1,
       {{"other.txt", "other"}},
       {"/A/N.TXT", "/B/N.TXT"}},
      {"the user chooses one by its key",
       {{"/a/notes.txt", "a"}, {"/b/notes.txt", "b"}},
       {"/B/NOTES.TXT"},
       0,
       {{"notes.txt", "b"}},
       {}},
      {"--paths restores each under its whole path",
       {{"/a/notes.txt", "a"}, {"/b/notes.txt", "b"}},
       {"--paths"},
       0,
       {{"a/notes.txt", "a"}, {"b/notes.txt", "b"}},
       {}},
      {"--paths with Windows paths: the drive becomes a folder",
       {{"C:\\Users\\ann\\notes.txt", "c"}, {"D:\\x\\notes.txt", "d"}},
       {"--paths"},
       0,
       {{"C/Users/ann/notes.txt", "c"}, {"D/x/notes.txt", "d"}},
       {}},
      {"--paths never leads outside the output folder",
       {{"/a/../../escaped.txt", "out"}, {"/a/kept.txt", "kept"}},
       {"--paths"},
       1,
       {{"a/kept.txt", "kept"}},
       {"/A/../../ESCAPED.TXT"}},
  };
  // A Linux name's backslash is a character of its component; Windows, whose names hold none,
  // refuses such a name.
  const std::vector<TCase> BySystem = {
      {"a Linux name with a backslash beside the name after it",
       {{"/a/old\\notes.txt", "old"}, {"/a/notes.txt", "new"}},
       {},
       CaseInsensitive ? 1 : 0,
       CaseInsensitive
           ? std::map<std::string, std::string>{{"notes.txt", "new"}}
           : std::map<std::string, std::string>{{"old\\notes.txt", "old"}, {"notes.txt", "new"}},
       CaseInsensitive ? std::vector<std::string>{"/A/OLD\\\\NOTES.TXT"}
                       : std::vector<std::string>{}},
      {"--paths keeps a Linux name's backslash in its component",
       {{"/a/old\\notes.txt", "old"}},
       {"--paths"},
       CaseInsensitive ? 1 : 0,
       CaseInsensitive ? std::map<std::string, std::string>{}
                       : std::map<std::string, std::string>{{"a/old\\notes.txt", "old"}},
       CaseInsensitive ? std::vector<std::string>{"/A/OLD\\\\NOTES.TXT"}
                       : std::vector<std::string>{}},
      {"a Windows name is split at both of its separators",
       {{"C:\\x/y\\n.txt", "n"}, {"\\\\server\\share\\s.txt", "s"}},
       {"--paths"},
       0,
       {{"C/x/y/n.txt", "n"}, {"server/share/s.txt", "s"}},
       {}},
      {"the last components of a Windows name and a Linux one",
       {{"C:\\x\\win.txt", "w"}, {"/l/lin.txt", "l"}},
       {},
       0,
       {{"win.txt", "w"}, {"lin.txt", "l"}},
       {}},
  };
  // Names that differ only in case: one file on Windows, two on Linux.
  const std::vector<TCase> ByCase = {
      {"last names that differ only in case, from two folders",
       {{"/a/note.txt", "lower"}, {"/b/NOTE.txt", "upper"}},
       {"--force"},
       CaseInsensitive ? 1 : 0,
       CaseInsensitive
           ? std::map<std::string, std::string>{}
           : std::map<std::string, std::string>{{"note.txt", "lower"}, {"NOTE.txt", "upper"}},
       CaseInsensitive ? std::vector<std::string>{"/A/NOTE.TXT", "/B/NOTE.TXT"}
                       : std::vector<std::string>{}},
      {"letters beyond ASCII, whose case the key keeps, even with --paths",
       {{Small, "small"}, {Capital, "capital"}},
       {"--paths"},
       CaseInsensitive ? 1 : 0,
       CaseInsensitive ? std::map<std::string, std::string>{}
                       : std::map<std::string, std::string>{{"d/\xC3\xA9.txt", "small"},
                                                            {"d/\xC3\x89.txt", "capital"}},
       CaseInsensitive ? std::vector<std::string>{AsciiUpperCase(Small), AsciiUpperCase(Capital)}
                       : std::vector<std::string>{}},
  };
  std::vector<TCase> All = Cases;
  All.insert(All.end(), BySystem.begin(), BySystem.end());
  All.insert(All.end(), ByCase.begin(), ByCase.end());

  for (const TCase& Case : All) {
    SCOPED_TRACE(Case.Name);
    // A new folder for each case: a notes.txt left by the case before would be refused as an
    // existing file and blur the result.
    TTempFolder Temp;
    const fs::path Archive = Temp.Root() / ArchiveFileName;
    const fs::path Output = Temp.Root() / "out";
    MakeNamedArchive(Archive, Case.Records);
    std::vector<std::string> Args = {"extract", Bytes(Archive), "-o", Bytes(Output)};
    Args.insert(Args.end(), Case.Extra.begin(), Case.Extra.end());
    const TRun Run = Holdtext(Temp.Root(), Args);
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Err;
    EXPECT_EQ(FilesUnder(Output), Case.Files) << Run.Err;
    // The key is looked for as the reader shows it: the Linux key /A/OLD\NOTES.TXT is printed with
    // its backslash doubled, which is why the table spells it that way.
    for (const std::string& Key : Case.Refused)
      EXPECT_NE(Run.Err.find(Key), std::string::npos) << Key << " not named in:\n" << Run.Err;
    // A run that succeeds must also be silent on standard error, so a warning beside a complete
    // extraction fails the case.
    if (Case.ExitCode == 0) {
      EXPECT_EQ(Run.Err, "");
    }
  }
}

// The output folder holds a and b/c as links to elsewhere. Followed, the first record would land
// as elsewhere/notes.txt and the second would replace elsewhere/kept.txt; both must be refused
// before that, at either depth.
TEST(HoldtextNames, PathsNeverWriteThroughALinkInThePlaceOfAFolder) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName;
  const fs::path Output = Temp.Root() / "out";
  const fs::path Elsewhere = Temp.Root() / "elsewhere";
  fs::create_directories(Output);
  fs::create_directories(Elsewhere);
  // A link directly inside the output folder, and one deeper down.
  fs::create_directories(Output / "b");
  std::string Why;
  if (!MakeLinuxFolderLink(Elsewhere, Output / "a", Why) ||
      !MakeLinuxFolderLink(Elsewhere, Output / "b" / "c", Why))
    GTEST_SKIP() << "no symbolic links here: " << Why;
  // This file has the last name of the second record but other contents, so a write through b/c
  // shows as kept turning into b.
  WriteFile(Elsewhere / "kept.txt", "kept");
  MakeNamedArchive(Archive, {{"/a/notes.txt", "a"}, {"/b/c/kept.txt", "b"}});
  // Without --force the kept.txt already there could be the reason for a refusal. With it,
  // replacing is allowed, so the link itself has to stop the write.
  for (const bool Force : {false, true}) {
    SCOPED_TRACE(Force ? "--force" : "without --force");
    std::vector<std::string> Args = {"extract", Bytes(Archive), "-o", Bytes(Output), "--paths"};
    if (Force) Args.push_back("--force");
    const TRun Run = Holdtext(Temp.Root(), Args);
    EXPECT_EQ(Run.ExitCode, 1);
    EXPECT_NE(Run.Err.find("but a link"), std::string::npos) << Run.Err;
    EXPECT_EQ(FilesUnder(Elsewhere), (std::map<std::string, std::string>{{"kept.txt", "kept"}}))
        << "written through the link";
  }
}

// Calls the naming functions directly, without running the reader. In this table a leading slash
// makes a name Linux, split at slashes alone; a drive with a backslash after it, or two leading
// backslashes, make it Windows, split at both. C:EVIL.TXT has no separator after its drive, so it
// is Other and stays one component.
TEST(HoldtextNames, ANameIsSplitByTheSeparatorsOfTheSystemThatCollectedIt) {
  struct TCase {
    std::string Name;
    TNameForm Form;
    std::vector<std::string> Components;
    std::string Last, Shown;  // Shown: as list shows it as a key
  };
  const std::vector<TCase> Cases = {
      {"/home/ann/notes.txt",
       TNameForm::Linux,
       {"home", "ann", "notes.txt"},
       "notes.txt",
       "/home/ann/notes.txt"},
      {"/home/ann/old\\notes.txt",
       TNameForm::Linux,
       {"home", "ann", "old\\notes.txt"},
       "old\\notes.txt",
       "/home/ann/old\\\\notes.txt"},
      {"/ends/", TNameForm::Linux, {"ends"}, "", "/ends/"},
      {"Z:\\HOME\\ANN\\NOTES.TXT",
       TNameForm::Windows,
       {"Z:", "HOME", "ANN", "NOTES.TXT"},
       "NOTES.TXT",
       "Z:\\HOME\\ANN\\NOTES.TXT"},
      {"c:\\X/Y\\n.txt", TNameForm::Windows, {"c:", "X", "Y", "n.txt"}, "n.txt", "c:\\X/Y\\n.txt"},
      {"\\\\SERVER\\SHARE\\S.TXT",
       TNameForm::Windows,
       {"SERVER", "SHARE", "S.TXT"},
       "S.TXT",
       "\\\\\\SERVER\\SHARE\\S.TXT"},
      {"\\\\?\\C:\\L.TXT", TNameForm::Windows, {"?", "C:", "L.TXT"}, "L.TXT", "\\\\\\?\\C:\\L.TXT"},
      // Where a single backslash would read back as part of an escape, it is doubled.
      {"C:\\\x1B", TNameForm::Windows, {"C:", "\x1B"}, "\x1B", "C:\\\\\\x1B"},
      {"C:\\x41\\u{1}", TNameForm::Windows, {"C:", "x41", "u{1}"}, "u{1}", "C:\\\\x41\\\\u{1}"},
      {"C:\\\xE2\x80\xAE",
       TNameForm::Windows,
       {"C:", "\xE2\x80\xAE"},
       "\xE2\x80\xAE",
       "C:\\\\\\u{202E}"},
      {"C:\\DIR\\", TNameForm::Windows, {"C:", "DIR"}, "", "C:\\DIR\\"},
      {"C:\\users\\x\\xa\\u",
       TNameForm::Windows,
       {"C:", "users", "x", "xa", "u"},
       "u",
       "C:\\users\\x\\xa\\u"},
      {"C:EVIL.TXT", TNameForm::Other, {"C:EVIL.TXT"}, "C:EVIL.TXT", "C:EVIL.TXT"},
      {"a\\b/c", TNameForm::Other, {"a", "b", "c"}, "c", "a\\\\b/c"},
      {"", TNameForm::Other, {}, "", ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(::testing::PrintToString(Case.Name));
    EXPECT_EQ(NameFormOf(Case.Name), Case.Form);
    const std::vector<std::string_view> Parts = NameComponents(Case.Name);
    EXPECT_EQ(std::vector<std::string>(Parts.begin(), Parts.end()), Case.Components);
    EXPECT_EQ(LastComponent(Case.Name), Case.Last);
    EXPECT_EQ(DisplayedKey(Case.Name), Case.Shown);
  }
}

TEST(HoldtextNames, CatTakesAKeyAPathRelativeToTheCurrentFolderOrAnOnlyLastName) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / "archive" / ArchiveFileName;
  fs::create_directories(Archive.parent_path());
  // inbox is made on disk but other is not, so ./other/../inbox/notes.txt has to be resolved from
  // its text, without entering other.
  fs::create_directories(Temp.Root() / "inbox");
  const fs::path Inbox = Temp.Root() / "inbox", Other = Temp.Root() / "other";
  std::vector<TRecord> Rows = {{Bytes(Inbox / "notes.txt"), "inbox notes"},
                               {Bytes(Other / "notes.txt"), "other notes"},
                               {Bytes(Inbox / "unique.txt"), "unique"}};
  // The name is put together as a string with a slash, and goes last in the list, so Rows[0] and
  // Rows[1] stay the two notes.txt records used below.
  if (!CaseInsensitive) Rows.push_back({Bytes(Inbox) + "/old\\notes.txt", "old"});
  MakeNamedArchive(Archive, Rows);
  const std::string InboxNotes = AsciiUpperCase(Rows[0].Name);
  const std::string OtherNotes = AsciiUpperCase(Rows[1].Name);
  struct TCase {
    std::string Key;  // as typed, in the folder that holds inbox and other
    int ExitCode;
    std::string Out;
    std::vector<std::string> Said;  // on standard error
    bool LinuxOnly = false;
  };
  std::vector<TCase> Cases = {
      {InboxNotes, 0, "inbox notes", {}},
      {Rows[0].Name, 0, "inbox notes", {}},
      {"inbox/notes.txt", 0, "inbox notes", {}},
      {"./other/../inbox/notes.txt", 0, "inbox notes", {}},
      {"other/NOTES.TXT", 0, "other notes", {}},
      {"unique.txt", 0, "unique", {}},
      {"UNIQUE.TXT", 0, "unique", {}},
      {"notes.txt", 1, "", {"notes.txt", InboxNotes, OtherNotes, "give the key"}},
      {"missing.txt", 1, "", {"no record has the key missing.txt"}},
      {"inbox/missing.txt", 1, "", {"no record has the key"}},
      // The last component of a Linux name may hold a backslash.
      {"old\\notes.txt", 0, "old", {}, true},
      // The program names its own folder with every link resolved.
      {"link/notes.txt", 0, "inbox notes", {}, true},
  };
  // A link that cannot be made is reported and is no failure; the LinuxOnly cases are then skipped
  // in the loop.
  if (!CaseInsensitive) {
    std::error_code Error;
    fs::create_directory_symlink(Inbox, Temp.Root() / "link", Error);
    if (Error) std::cout << "no symbolic links here: " << Error.message() << "\n";
  }
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Key);
    if (Case.LinuxOnly && (CaseInsensitive || !fs::exists(Temp.Root() / "link"))) {
      std::cout << "skipped on Windows, whose names hold no backslash and whose links the "
                   "program does not resolve: "
                << Case.Key << "\n";
      continue;
    }
    const TRun Run = Holdtext(Temp.Root(), {"cat", Bytes(Archive), Case.Key});
    EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Err;
    EXPECT_EQ(Run.Out, Case.Out);
    // The reader prints keys escaped, so the expected text goes through the same function. Plain
    // phrases such as give the key come out of it unchanged.
    for (const std::string& Said : Case.Said)
      EXPECT_NE(Run.Err.find(DisplayedKey(Said)), std::string::npos) << Said << " in\n" << Run.Err;
    if (Case.Said.empty()) {
      EXPECT_EQ(Run.Err, "");
    }
  }
  // extract takes the same forms.
  const TRun Extract = Holdtext(Temp.Root(), {"extract", Bytes(Archive), "inbox/notes.txt",
                                              "unique.txt", "-o", Bytes(Temp.Root() / "out")});
  // The relative path picks one of the two notes.txt records, so no two records meet in the output
  // folder and the run succeeds without --paths.
  EXPECT_EQ(Extract.ExitCode, 0) << Extract.Err;
  EXPECT_EQ(
      FilesUnder(Temp.Root() / "out"),
      (std::map<std::string, std::string>{{"notes.txt", "inbox notes"}, {"unique.txt", "unique"}}));
}

// Nothing is put into the folder, and the path is relative to the folder the reader runs in. These
// four commands must answer alike, with status 1 and the name in quotes.
TEST(HoldtextNames, AMissingArchiveIsSaidNotToExist) {
  TTempFolder Temp;
  for (const std::vector<std::string>& Args :
       std::vector<std::vector<std::string>>{{"list", "nosuch.cds"},
                                             {"cat", "nosuch.cds", "/A"},
                                             {"extract", "nosuch.cds", "-o", "out"},
                                             {"verify", "nosuch.cds"}}) {
    SCOPED_TRACE(Args[0]);
    const TRun Run = Holdtext(Temp.Root(), Args);
    EXPECT_EQ(Run.ExitCode, 1);
    EXPECT_NE(Run.Err.find("\"nosuch.cds\" does not exist"), std::string::npos) << Run.Err;
    // A missing file must not be described as if it had been opened and its contents found wrong.
    EXPECT_EQ(Run.Err.find("data packet"), std::string::npos) << Run.Err;
  }
}

// Goes through 0, 1 and 2 records, as the plural is wanted for none and for several but not for
// one.
TEST(HoldtextNames, VerifyCountsOneRecordInTheSingular) {
  struct TCase {
    std::vector<TRecord> Records;
    const char* Said;
  };
  for (const TCase& Case :
       {TCase{{}, "is sound: 0 records\n"}, TCase{{{"/a/one.txt", "1"}}, "is sound: 1 record\n"},
        TCase{{{"/a/one.txt", "1"}, {"/a/two.txt", "2"}}, "is sound: 2 records\n"}}) {
    SCOPED_TRACE(Case.Said);
    TTempFolder Temp;
    const fs::path Archive = Temp.Root() / ArchiveFileName;
    MakeNamedArchive(Archive, Case.Records);
    const TRun Run = Holdtext(Temp.Root(), {"verify", Bytes(Archive)});
    EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
    std::string Out = Run.Out;
    // With a carriage return left in, the output would end in a return and a newline, and
    // ends_with would fail on a right answer.
    std::erase(Out, '\r');  // Wine's console
    EXPECT_TRUE(Out.ends_with(Case.Said)) << Out;
  }
}

// Asks each command for its own help, which needs no archive, and then the general help, where
// just the heading is looked for.
TEST(HoldtextNames, HelpNamesTheExitStatusOfEveryCommand) {
  TTempFolder Temp;
  for (const char* Command : {"list", "extract", "verify", "cat", "salvage"}) {
    SCOPED_TRACE(Command);
    const TRun Run = Holdtext(Temp.Root(), {Command, "--help"});
    EXPECT_EQ(Run.ExitCode, 0);
    EXPECT_NE(Run.Out.find("Exit status"), std::string::npos) << Run.Out;
    for (const char* Code : {"0 ", "1 ", "2 "})
      EXPECT_NE(Run.Out.find(Code), std::string::npos) << Code << " missing:\n" << Run.Out;
  }
  const TRun General = Holdtext(Temp.Root(), {"--help"});
  EXPECT_NE(General.Out.find("Exit status"), std::string::npos) << General.Out;
}

}  // namespace

}  // namespace fp
