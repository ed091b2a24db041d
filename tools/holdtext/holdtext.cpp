// holdtext: reads a text archive ("HoldText.cds") so that users can get their files back.
// It lists the records, extracts them into a folder or to standard output, verifies an
// archive record by record and salvages a damaged one into a new file. It opens the archive
// for reading only and never writes into it.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "archive/TornTail.h"
#include "format/pathbytes.h"
#include "platform/console.h"
#include "platform/dataset.h"
#include "platform/exceptions.h"
#include "platform/filename.h"
#include "platform/storage.h"
#include "platform/sysutils.h"
#include "tools/holdtext/display.h"

namespace {

constexpr int ExitOk = 0, ExitFailure = 1, ExitUsage = 2;

const char* const GeneralHelp =
    "Usage: holdtext COMMAND ARCHIVE [ARGUMENTS]\n"
    "       holdtext --version\n"
    "Reads a text archive (HoldText.cds) without ever changing it.\n"
    "\n"
    "Commands:\n"
    "  list ARCHIVE                    one line per record: size, a tab, the key\n"
    "  extract ARCHIVE [KEY...] [-o DIR] [--paths] [--force]\n"
    "                                  write records' contents out as files\n"
    "  verify ARCHIVE                  check every record's checksums and the structure\n"
    "  cat ARCHIVE KEY                 write one record's contents to standard output\n"
    "  salvage ARCHIVE -o NEW [--force]\n"
    "                                  copy every intact record into a new archive\n"
    "\n"
    "holdtext COMMAND --help tells more about each.\n"
    "\n"
    "Exit status, of every command:\n"
    "  0  done: everything asked for was listed, written or found sound\n"
    "  1  not done in full: the archive cannot be read, is damaged (verify) or lacks a key;\n"
    "     a record was not extracted; the output cannot be written; the reason is on\n"
    "     standard error\n"
    "  2  the command line is wrong (unknown command or option, a missing or extra\n"
    "     argument, an output that must not be used); nothing was written\n";

const char* const ListHelp =
    "Usage: holdtext list ARCHIVE\n"
    "Prints one line per record, in stored order: the size of its contents in bytes, a tab,\n"
    "and its key (the upper-cased path the file was collected from). Control characters and\n"
    "bytes that are not UTF-8 are shown as \\xHH, the C1 controls and the bidirectional\n"
    "overrides and isolates as \\u{HHHH}, and a backslash as \\\\; extract accepts that form\n"
    "too, and every message shows names the same way.\n"
    "Nothing else is printed on standard output.\n"
    "Exit status: 0 listed; 1 the archive cannot be read; 2 a wrong command line.\n";

const char* const ExtractHelp =
    "Usage: holdtext extract ARCHIVE [KEY...] [-o DIR] [--paths] [--force]\n"
    "Writes the contents of each record named by a KEY (all records when none is given) to a\n"
    "file in DIR (default: the current folder, created when missing) named after the last\n"
    "component of the path it was collected from (of its key, in archives that do not keep\n"
    "that path); with --paths, under that whole path inside DIR, as tar and unzip restore\n"
    "it (/home/ann/inbox/notes.txt to DIR/home/ann/inbox/notes.txt, C:\\Notes\\a.txt to\n"
    "DIR/C/Notes/a.txt). A KEY matches a record's key exactly, in any case of a-z, or in the\n"
    "form list prints.\n"
    "Two records never go to one file: records that would meet at one name (notes.txt from\n"
    "two folders; on Windows also note.txt and NOTE.txt, which it takes as one name) are all\n"
    "refused, with or without --force; choose with --paths, or extract them one at a time by\n"
    "KEY into folders of their own. A name that would lead outside DIR is refused, and so is\n"
    "a link or file in the place of a folder, and an existing file unless --force is given;\n"
    "each file is written whole or not at all. The archive's own folder is refused as DIR (or\n"
    "as a folder --paths leads to): the program watching it would collect the files again. A\n"
    "file is created with the default permissions (0666 less the umask), never with those of\n"
    "the file it replaces, and a link at its name is replaced, never written through.\n"
    "  -o DIR, --output DIR    the folder to write into\n"
    "  --paths                 restore each record under its whole path inside DIR\n"
    "  -f, --force             replace files that exist already\n"
    "  --                      what follows are keys, even if they begin with '-'\n"
    "Exit status: 0 every record asked for was written; 1 a record was not written (the\n"
    "others are) or a KEY matched none, or the archive cannot be read; 2 a wrong command\n"
    "line, or DIR is the archive's own folder.\n";

const char* const VerifyHelp =
    "Usage: holdtext verify ARCHIVE\n"
    "Checks the archive's checksums and structure, that it has the fields Filename (string) and\n"
    "File (blob) in that order, and that no key appears twice, and says what the program will\n"
    "do with it: take it as it is (sound); take it and cut off a last store that did not reach\n"
    "the disk whole, naming its records, whose text files are still in the folder beside the\n"
    "archive (sound); or refuse it (damaged: each damaged place is named on standard error, by\n"
    "its key where that can still be read).\n"
    "Exit status: 0 sound; 1 damaged, or the archive cannot be read at all; 2 a wrong command\n"
    "line.\n";

const char* const CatHelp =
    "Usage: holdtext cat ARCHIVE KEY\n"
    "Writes the contents of the record named by KEY (matched as extract matches it) to\n"
    "standard output, byte for byte. Exit status 0 written; 1 no record has the key, or the\n"
    "archive cannot be read; 2 a wrong command line.\n";

const char* const SalvageHelp =
    "Usage: holdtext salvage ARCHIVE -o NEW [--force]\n"
    "Writes a new, sound archive NEW with every record of ARCHIVE whose checksums hold,\n"
    "committed or not (a last store cut short keeps its whole records), the newest of each\n"
    "key, and names on standard error each damaged place it could not keep. ARCHIVE is only\n"
    "read. An existing NEW is refused unless --force is given.\n"
    "  -o NEW, --output NEW    the archive to write\n"
    "  -f, --force             replace NEW if it exists\n"
    "Exit status: 0 NEW was written (the damaged places left out are named); 1 ARCHIVE cannot\n"
    "be read, NEW exists (without --force) or cannot be written; 2 a wrong command line, or NEW\n"
    "is ARCHIVE itself.\n";

const char* const VersionText =
    "holdtext 1.0.0.0\n"
    "reads archive format versions 1 and 2\n";

// A failure whose message holdtext composed itself, every name in it already shown through
// Displayed. Any other error's text comes from the platform and is shown through Displayed
// whole (see Shown), as it may quote a path as raw bytes.
class TReaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TUsageError : public TReaderError {
 public:
  using TReaderError::TReaderError;
};

std::string Shown(const std::exception& Error) {
  if (dynamic_cast<const TReaderError*>(&Error)) return Error.what();
  return Displayed(Error.what());
}

struct TCommandLine {
  std::string Command;
  std::vector<std::string> Operands;  // the archive first
  std::string OutputFolder;
  bool Force = false;
  bool Paths = false;
  bool Help = false;
};

TCommandLine Parse(const std::vector<std::string>& Arguments) {
  TCommandLine Line;
  if (Arguments.empty()) throw TUsageError("no command given");
  Line.Command = Arguments[0];
  if (Line.Command == "--help" || Line.Command == "-h") {
    Line.Help = true;
    return Line;
  }
  if (Line.Command == "--version") return Line;
  if (Line.Command != "list" && Line.Command != "extract" && Line.Command != "verify" &&
      Line.Command != "cat" && Line.Command != "salvage")
    throw TUsageError("unknown command '" + Displayed(Line.Command) + "'");
  const bool Extract = Line.Command == "extract", Salvage = Line.Command == "salvage";
  const bool Writes = Extract || Salvage;
  bool OnlyOperands = false;
  for (std::size_t I = 1; I < Arguments.size(); ++I) {
    const std::string& Argument = Arguments[I];
    if (OnlyOperands || Argument.empty() || Argument[0] != '-' || Argument == "-") {
      Line.Operands.push_back(Argument);
    } else if (Argument == "--help" || Argument == "-h") {
      Line.Help = true;
    } else if ((Extract || Line.Command == "cat") && Argument == "--") {
      OnlyOperands = true;
    } else if (Writes && (Argument == "-o" || Argument == "--output")) {
      if (++I == Arguments.size()) throw TUsageError(Displayed(Argument) + " needs a folder");
      Line.OutputFolder = Arguments[I];
    } else if (Writes && Argument.starts_with("--output=")) {
      Line.OutputFolder = Argument.substr(9);
    } else if (Writes && (Argument == "-f" || Argument == "--force")) {
      Line.Force = true;
    } else if (Extract && Argument == "--paths") {
      Line.Paths = true;
    } else {
      throw TUsageError("unknown option '" + Displayed(Argument) + "' for " + Line.Command);
    }
  }
  if (Line.Help) return Line;
  if (Line.Operands.empty()) throw TUsageError(Line.Command + " needs an archive");
  if (Line.Command == "cat") {
    if (Line.Operands.size() != 2) throw TUsageError("cat takes an archive and one key");
  } else if (!Extract && Line.Operands.size() > 1) {
    throw TUsageError(Line.Command + " takes one archive, not '" + Displayed(Line.Operands[1]) +
                      "'");
  }
  if (Salvage && Line.OutputFolder.empty()) throw TUsageError("salvage needs -o NEW");
  return Line;
}

std::filesystem::path ToPath(const std::string& Bytes) {
  if (auto Path = PathFromBytes(Bytes)) return *Path;
  throw TUsageError("'" + Displayed(Bytes) + "' is not a valid path on this system");
}

// Opens the archive for reading; its fields are taken by position, key then contents, then
// (from version 2 on) the exact name. Surveyed, a damaged archive opens as far as it can be
// read, and Damage tells what could not be.
void OpenArchive(TClientDataSet& Archive, const std::string& Name,
                 std::vector<TArchiveDamage>* Damage = nullptr) {
  Archive.FileName = ToPath(Name);
  Archive.IndexFieldNames = KeyFieldName;
  if (Damage)
    Archive.OpenSurvey(*Damage);
  else
    Archive.Open();
  if (Archive.Fields.Count() < 2 || Archive.Fields.Count() > 3 ||
      Archive.Fields[KeyField].DataType() != ftString ||
      Archive.Fields[ContentsField].DataType() != ftBlob ||
      (Archive.Fields.Count() == 3 && Archive.Fields[NameField].DataType() != ftString))
    throw TReaderError(DisplayedPath(Archive.FileName) +
                       " is not a text archive: it needs a string field and a "
                       "blob field, in that order");
}

void Print(const std::string& Text) {
  if (!WriteOutput(Text)) throw EOSError("Cannot write to standard output");
}

int List(const TCommandLine& Line) {
  TClientDataSet Archive;
  OpenArchive(Archive, Line.Operands[0]);
  std::string Lines;
  for (Archive.First(); !Archive.Eof(); Archive.Next()) {
    Lines += std::to_string(Archive.Fields[ContentsField].DataSize()) + "\t" +
             Displayed(Archive.Fields[KeyField].AsString()) + "\n";
    if (Lines.size() >= 1u << 16) {
      Print(Lines);
      Lines.clear();
    }
  }
  Print(Lines);
  return ExitOk;
}

void Complain(const std::string& Text);

// One line per place found damaged: the record's key where its head could still be read.
std::string Described(const TArchiveDamage& Damage) {
  return (Damage.Key ? "the record " + Displayed(*Damage.Key) : std::string("a record")) +
         " at offset " + std::to_string(Damage.Offset) + ": " + Damage.What;
}

std::string Counted(std::uint64_t Count, const std::string& One, const std::string& Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

// Says what the program will do with the archive: take it as it is; take it and cut a torn last
// store off its end; or refuse it as damaged. The program's own reading and its own rule for a
// torn tail (archive/TornTail.h) decide, so that the two cannot disagree; a damaged archive is
// then surveyed to name each damaged place.
int Verify(const TCommandLine& Line) {
  TClientDataSet Archive;
  std::string Refusal;
  try {
    OpenArchive(Archive, Line.Operands[0]);
  } catch (const TReaderError&) {
    throw;
  } catch (const std::exception& Error) {
    Refusal = Shown(Error);
  }
  if (!Refusal.empty()) {
    TClientDataSet Surveyed;
    std::vector<TArchiveDamage> Damage;
    OpenArchive(Surveyed, Line.Operands[0], &Damage);
    const std::string Where = DisplayedPath(Surveyed.FileName);
    for (const TArchiveDamage& Found : Damage) Complain(Where + " is damaged: " + Described(Found));
    if (Damage.empty()) Complain(Refusal);
    Complain("the program refuses it and never writes it; " +
             Counted(static_cast<std::size_t>(Surveyed.RecordCount()), "record is", "records are") +
             " intact; holdtext salvage " + Where + " -o <new> copies them into a new archive");
    return ExitFailure;
  }
  const std::string Where = DisplayedPath(Archive.FileName);
  for (const auto& [Index, Name] :
       {std::pair{KeyField, KeyFieldName}, std::pair{ContentsField, ContentsFieldName}})
    if (Archive.Fields[Index].FieldName() != Name)
      throw TReaderError(Where + " is not a text archive: field " + std::to_string(Index + 1) +
                         " is '" + Archive.Fields[Index].FieldName() + "', not '" + Name + "'");
  std::set<std::string> Keys;
  for (Archive.First(); !Archive.Eof(); Archive.Next())
    if (!Keys.insert(Archive.Fields[KeyField].AsString()).second)
      throw TReaderError(Where + " is damaged: the key " +
                         Displayed(Archive.Fields[KeyField].AsString()) + " appears twice");
  const std::string Sound = Where + " is sound: " + Counted(Keys.size(), "record", "records");
  const std::optional<TTornVerdict> Verdict = JudgeTornTail(Archive);
  if (!Verdict) {
    Print(Sound + "\n");
    return ExitOk;
  }
  const TClientDataSet::TCutTail& Torn = *Archive.TornTail();
  std::string Named;
  for (const auto& Values : Torn.Records) {
    const std::optional<std::string>& Name =
        Values.size() > static_cast<std::size_t>(NameField) && Values[NameField] ? Values[NameField]
        : Values.empty()                                                         ? std::nullopt
                                                                                 : Values[KeyField];
    if (Name) Named += (Named.empty() ? "" : ", ") + Displayed(*Name);
  }
  const std::string Tail =
      "its last store did not reach the disk whole: " + Counted(Torn.Length, "byte", "bytes") +
      " at offset " + std::to_string(Torn.Offset) + ", holding " +
      (Named.empty()              ? std::string("no record whose head can be read")
       : Torn.Records.size() == 1 ? "the record " + Named
                                  : "the records " + Named) +
      (Torn.Unnamed.empty()
           ? std::string()
           : " and " + Counted(Torn.Unnamed.size(), "record whose head cannot be read",
                               "records whose heads cannot be read"));
  if (Verdict->Cut) {
    Print(Sound + "; " + Tail +
          ". The program cuts those bytes off at its next store; their text files are still in "
          "the folder beside the archive, and it collects them again\n");
    return ExitOk;
  }
  std::string Why;
  for (std::size_t I = 0; I < Verdict->Gone.size(); ++I)
    Why += (I ? ", " : "") + Displayed(Verdict->Gone[I]);
  Why = Verdict->Gone.empty()
            ? "its commit is whole, and " +
                  Counted(Verdict->Unaccounted, "record whose head cannot be read matches",
                          "records whose heads cannot be read match") +
                  " no text file in the folder beside the archive"
            : (Verdict->Gone.size() == 1 ? "the text file " + Why + " is"
                                         : "the text files " + Why + " are") +
                  " no longer in the folder beside the archive";
  Complain(Where + " is damaged: " + Tail + ", yet " + Why +
           ", so those bytes may be their only copy. The program refuses it and never writes it; "
           "holdtext salvage " +
           Where + " -o <new> copies every intact record into a new archive");
  return ExitFailure;
}

int Salvage(const TCommandLine& Line) {
  const std::filesystem::path Target = ToPath(Line.OutputFolder);
  const std::filesystem::path Damaged = ToPath(Line.Operands[0]);
  std::error_code Error;
  if (std::filesystem::equivalent(Target, Damaged, Error))
    throw TUsageError("refusing to write the salvaged archive over the damaged one");
  if (!Line.Force && std::filesystem::exists(std::filesystem::symlink_status(Target, Error)))
    throw TReaderError(DisplayedPath(Target) + " exists; --force replaces it");
  TClientDataSet Archive;
  std::vector<TArchiveDamage> Damage;
  OpenArchive(Archive, Line.Operands[0], &Damage);
  Archive.SaveToFile(Target);
  for (const TArchiveDamage& Found : Damage) Complain("not kept: " + Described(Found));
  Print(DisplayedPath(Target) + " holds " + Counted(Archive.RecordCount(), "record", "records") +
        "; " + Counted(Damage.size(), "damaged place was", "damaged places were") + " left out\n");
  return ExitOk;
}

bool Matches(const std::string& Wanted, const std::string& Key) {
  return Wanted == Key || AsciiUpperCase(Wanted) == Key || Wanted == Displayed(Key);
}

int Cat(const TCommandLine& Line) {
  TClientDataSet Archive;
  OpenArchive(Archive, Line.Operands[0]);
  for (Archive.First(); !Archive.Eof(); Archive.Next()) {
    if (!Matches(Line.Operands[1], Archive.Fields[KeyField].AsString())) continue;
    Archive.Fields[ContentsField].ReadPieces([](const void* Data, std::size_t Size) {
      Print(std::string(static_cast<const char*>(Data), Size));
    });
    return ExitOk;
  }
  Complain("no record has the key " + Displayed(Line.Operands[1]));
  return ExitFailure;
}

void Complain(const std::string& Text) { WriteError("holdtext: " + Text + "\n"); }

std::string Refused(std::string_view Key, std::string_view Part) {
  return "refusing to write the record " + Displayed(Key) + ": its name '" + Displayed(Part) +
         "' would not be a file inside the output folder";
}

std::filesystem::path PlainName(std::string_view Key, std::string_view Part) {
  const std::optional<std::filesystem::path> Name = PathFromBytes(Part);
  if (!Name || !IsPlainFileName(*Name)) throw TReaderError(Refused(Key, Part));
  return *Name;
}

// Where a record's contents go inside the output folder, from its exact name (or its key, in
// archives that keep none), split at '/' and '\' (archives made on either system): the last
// component, or with --paths the whole path as tar and unzip restore it, its root dropped
// ("C:" becomes a folder "C"). Every component must name an entry inside its folder and
// nothing else, so that no record can lead outside the output folder.
std::filesystem::path OutputName(std::string_view Key, std::string_view ExactName, bool Paths) {
  std::string_view Path = ExactName.empty() ? Key : ExactName;
  if (!Paths) {
    const std::size_t Slash = Path.find_last_of("/\\");
    return PlainName(Key, Slash == std::string_view::npos ? Path : Path.substr(Slash + 1));
  }
  // The Win32 prefixes that only switch off its own path parsing.
  for (const std::string_view Prefix : {"\\\\?\\", "\\\\.\\"})
    if (Path.starts_with(Prefix)) Path.remove_prefix(Prefix.size());
  std::filesystem::path Relative;
  bool First = true;
  for (std::size_t Start = 0; Start <= Path.size();) {
    const std::size_t End = std::min(Path.find_first_of("/\\", Start), Path.size());
    std::string_view Part = Path.substr(Start, End - Start);
    Start = End + 1;
    if (Part.empty() || Part == ".") continue;
    const char Letter = static_cast<char>(Part[0] | 0x20);
    const bool Drive =
        First && Part.size() == 2 && Part[1] == ':' && Letter >= 'a' && Letter <= 'z';
    if (Drive) Part = Part.substr(0, 1);
    First = false;
    Relative /= PlainName(Key, Part);
  }
  if (Relative.empty()) throw TReaderError(Refused(Key, Path));
  return Relative;
}

// Creates the folders of Relative under Folder that are missing. One that is there must be a
// folder, not a link: a link would carry the record outside the output folder.
void MakeFolders(const std::filesystem::path& Folder, const std::filesystem::path& Relative) {
  std::filesystem::path Current = Folder;
  for (const auto& Part : Relative.parent_path()) {
    Current /= Part;
    std::error_code Error;
    const auto Status = std::filesystem::symlink_status(Current, Error);
    if (std::filesystem::is_directory(Status)) continue;
    if (std::filesystem::exists(Status))
      throw TReaderError(DisplayedPath(Current) + " is in the way: it is not a folder" +
                         (std::filesystem::is_symlink(Status) ? " but a link" : ""));
    if (!std::filesystem::create_directory(Current, Error) && Error)
      throw TReaderError("Cannot create folder " + DisplayedPath(Current) + ": " + Error.message());
  }
}

// One selected record: where it goes, or why it cannot go anywhere.
struct TPlanned {
  std::string Key;
  std::filesystem::path Name;
  std::string Failure;
};

std::string ListedKeys(const std::vector<const TPlanned*>& Records) {
  std::string Keys;
  for (std::size_t I = 0; I < Records.size(); ++I)
    Keys += (I == 0 ? "" : I + 1 == Records.size() ? " and " : ", ") + Displayed(Records[I]->Key);
  return Keys;
}

int Extract(const TCommandLine& Line) {
  TClientDataSet Archive;
  OpenArchive(Archive, Line.Operands[0]);
  const std::vector<std::string> Wanted(Line.Operands.begin() + 1, Line.Operands.end());
  std::vector<bool> Matched(Wanted.size(), false);

  const std::filesystem::path Folder = Line.OutputFolder.empty() ? "." : ToPath(Line.OutputFolder);
  std::error_code Error;
  std::filesystem::create_directories(Folder, Error);
  if (Error)
    throw TReaderError("Cannot create folder " + DisplayedPath(Folder) + ": " + Error.message());
  // The program watches the archive's folder and would take every text file written there
  // straight back into the archive.
  std::filesystem::path ArchiveFolder = Archive.FileName.parent_path();
  if (ArchiveFolder.empty()) ArchiveFolder = ".";
  if (std::filesystem::equivalent(Folder, ArchiveFolder, Error))
    throw TUsageError(
        "refusing to extract into the archive's own folder, where the program would "
        "collect the files again at once; choose another with -o DIR");

  // First where each selected record would go, so that records that would meet at one name
  // (two folders' notes.txt; note.txt and NOTE.txt on Windows) are all refused, whatever their
  // order: writing one over another, or the first that comes, would hide the others.
  std::vector<std::optional<TPlanned>> Plan;
  std::map<std::filesystem::path, std::vector<const TPlanned*>> ByName;
  for (Archive.First(); !Archive.Eof(); Archive.Next()) {
    const std::string Key = Archive.Fields[KeyField].AsString();
    bool Selected = Wanted.empty();
    for (std::size_t I = 0; I < Wanted.size(); ++I)
      if (Matches(Wanted[I], Key)) Selected = Matched[I] = true;
    Plan.emplace_back();
    if (!Selected) continue;
    TPlanned& Record = Plan.back().emplace(TPlanned{Key, {}, {}});
    try {
      const bool Named = Archive.Fields.Count() > NameField && !Archive.Fields[NameField].IsNull();
      Record.Name =
          OutputName(Key, Named ? Archive.Fields[NameField].AsString() : std::string(), Line.Paths);
    } catch (const TReaderError& Failure) {
      Record.Failure = Failure.what();
    }
  }
  for (const auto& Record : Plan)
    if (Record && Record->Failure.empty())
      ByName[FileNameCollation(Record->Name)].push_back(&*Record);

  int Status = ExitOk;
  for (const auto& [Name, Records] : ByName)
    if (Records.size() > 1) {
      Complain("refusing to write the records " + ListedKeys(Records) +
               ": they would all be written to " + DisplayedPath(Folder / Records[0]->Name) +
               (Line.Paths ? "" : "; --paths writes each under its full path instead") +
               ", or extract one at a time by its key into a folder of its own");
      Status = ExitFailure;
    }
  std::size_t Index = 0;
  for (Archive.First(); !Archive.Eof(); Archive.Next(), ++Index) {
    if (Index >= Plan.size() || !Plan[Index]) continue;
    const TPlanned& Record = *Plan[Index];
    if (Record.Failure.empty() && ByName[FileNameCollation(Record.Name)].size() > 1) continue;
    try {
      if (!Record.Failure.empty()) throw TReaderError(Record.Failure);
      const std::filesystem::path Target = Folder / Record.Name;
      MakeFolders(Folder, Record.Name);
      // --paths can lead back to a watched folder, as the output folder itself can.
      std::error_code Unknown;
      if (std::filesystem::equivalent(Target.parent_path(), ArchiveFolder, Unknown))
        throw TReaderError("refusing to write the record " + Displayed(Record.Key) + " into " +
                           DisplayedPath(Target.parent_path()) +
                           ", the archive's own folder, where the program would collect it again");
      // A name the file system cannot hold fails here or at the rename; either way the
      // record is reported and the next one written.
      if (!Line.Force && std::filesystem::exists(std::filesystem::symlink_status(Target, Unknown)))
        throw TReaderError(DisplayedPath(Target) + " exists; --force replaces it");
      // A temporary name of its own, so that a target name near the file system's limit still
      // fits; and never the permission bits of a file planted at the target's name.
      TFileReplacement Out(Target, {.ShortPrefix = ".ht", .ArchiveRules = false});
      Archive.Fields[ContentsField].ReadPieces(
          [&Out](const void* Data, std::size_t Size) { Out.Write(Data, Size); });
      Out.Commit(Line.Force);
    } catch (const TReaderError& Failure) {
      Complain(Failure.what());
      Status = ExitFailure;
    } catch (const std::exception& Failure) {
      Complain("cannot extract the record " + Displayed(Record.Key) + ": " + Shown(Failure));
      Status = ExitFailure;
    }
  }
  for (std::size_t I = 0; I < Wanted.size(); ++I)
    if (!Matched[I]) {
      Complain("no record has the key " + Displayed(Wanted[I]));
      Status = ExitFailure;
    }
  return Status;
}

int Run(const std::vector<std::string>& Arguments) {
  TCommandLine Line;
  try {
    Line = Parse(Arguments);
  } catch (const TUsageError& Error) {
    Complain(std::string(Error.what()) + "\n" + GeneralHelp);
    return ExitUsage;
  }
  if (Line.Help) {
    Print(Line.Command == "list"      ? ListHelp
          : Line.Command == "extract" ? ExtractHelp
          : Line.Command == "verify"  ? VerifyHelp
          : Line.Command == "cat"     ? CatHelp
          : Line.Command == "salvage" ? SalvageHelp
                                      : GeneralHelp);
    return ExitOk;
  }
  if (Line.Command == "--version") {
    Print(VersionText);
    return ExitOk;
  }
  if (Line.Command == "list") return List(Line);
  if (Line.Command == "verify") return Verify(Line);
  if (Line.Command == "cat") return Cat(Line);
  if (Line.Command == "salvage") return Salvage(Line);
  return Extract(Line);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(CommandLineArguments(argc, argv));
  } catch (const TUsageError& Error) {
    Complain(Error.what());
    return ExitUsage;
  } catch (const std::exception& Error) {
    Complain(Shown(Error));
    return ExitFailure;
  }
}
