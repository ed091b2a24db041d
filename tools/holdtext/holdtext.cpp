// holdtext: reads a text archive ("HoldText.cds") so that users can get their files back.
// It lists the records, extracts them into a folder or to standard output, verifies an
// archive record by record and salvages a damaged one into a new file. It opens the archive
// for reading only and never writes into it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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
#include "tools/holdtext/names.h"

namespace fp {

namespace {

// Run and main turn a TUsageError into ExitUsage and other standard exceptions into ExitFailure. A
// command returns ExitFailure itself when it has already complained.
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
    "  1  not done in full: the archive cannot be read, is damaged (cat and extract give\n"
    "     back every intact record all the same) or lacks a key;\n"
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
    "DIR/C/Notes/a.txt). A path is split by the separators of the system that collected it:\n"
    "a Linux path's backslash is part of a name. A KEY matches a record's key exactly, in any\n"
    "case of a-z, or in the form list prints; else it is taken as a path relative to the\n"
    "current folder, made absolute as the program saw it; else as a file's name, which must\n"
    "end only one record's path (when it ends several, they are named and none is taken).\n"
    "Each file is written whole under its name, and they are flushed to disk together, many\n"
    "at a time: every one is on disk once extract ends with 0. On a terminal, the progress of a\n"
    "long extraction is shown. A damaged archive gives back every intact record asked for.\n"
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
    "others are) or a KEY matched none, the archive is damaged (the intact records are\n"
    "written) or cannot be read, or the flush failed; 2 a wrong command line, or DIR is the\n"
    "archive's own folder.\n";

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
    "Writes the contents of the record named by KEY to standard output, byte for byte. KEY\n"
    "is matched as extract matches it: a key, a path relative to the current folder, or the\n"
    "name of one record's file. From a damaged archive an intact record is still written, and\n"
    "the damage named on standard error.\n"
    "Exit status 0 written; 1 no record has the key, the archive is damaged (an intact record\n"
    "asked for is written all the same) or cannot be read; 2 a wrong command line.\n";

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

// Wrong use of the command line, which ends with ExitUsage. As a TReaderError its text counts as
// already escaped, and a handler for the base type would take it too, so its own handler has to
// stand first.
class TUsageError : public TReaderError {
 public:
  using TReaderError::TReaderError;
};

std::string Shown(const std::exception& Error) {
  if (dynamic_cast<const TReaderError*>(&Error)) return Error.what();
  return DisplayedNative(Error.what());
}

// Filled by Parse. With Help set, or for --version, the operands have not been counted, so Run
// must answer those two cases before it calls a command that reads Operands[0].
struct TCommandLine {
  std::string Command;
  std::vector<std::string> Operands;  // the archive first
  // Empty when no output was named: Extract then uses the current folder, and Parse refuses
  // salvage. For salvage this holds the new archive's file name, not a folder.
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

// Bytes that form no path here are treated as a mistake in the command line, hence the usage error
// and exit status 2.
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
  std::error_code Unknown;
  if (std::filesystem::symlink_status(Archive.FileName, Unknown).type() ==
      std::filesystem::file_type::not_found)
    throw TReaderError(DisplayedPath(Archive.FileName) + " does not exist");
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

// A failed write is thrown, not returned, so that no caller can overlook it and go on to report
// success.
void Print(const std::string& Text) {
  if (!WriteOutput(Text)) throw EOSError("Cannot write to standard output");
}

int List(const TCommandLine& Line) {
  TClientDataSet Archive;
  OpenArchive(Archive, Line.Operands[0]);
  std::string Lines;
  for (Archive.First(); !Archive.Eof(); Archive.Next()) {
    Lines += std::to_string(Archive.Fields[ContentsField].DataSize()) + "\t" +
             DisplayedKey(Archive.Fields[KeyField].AsString()) + "\n";
    if (Lines.size() >= 1u << 16) {
      Print(Lines);
      Lines.clear();
    }
  }
  Print(Lines);
  return ExitOk;
}

// Declared ahead for Verify, Salvage and Cat, which come before its definition.
void Complain(const std::string& Text);

// One line per place found damaged: the record's key where its head could still be read.
std::string Described(const TArchiveDamage& Damage) {
  return (Damage.Key ? "the record " + DisplayedKey(*Damage.Key) : std::string("a record")) +
         " at offset " + std::to_string(Damage.Offset) + ": " + Damage.What;
}

std::string Counted(std::uint64_t Count, const std::string& One, const std::string& Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

// An archive the program refuses: surveyed, to name each damaged place.
int ReportRefused(const TCommandLine& Line, const std::string& Refusal) {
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

// Raises unless the archive has a text archive's fields and each key once; answers how many
// records it holds.
std::size_t CheckedRecords(TClientDataSet& Archive, const std::string& Where) {
  for (const auto& [Index, Name] :
       {std::pair{KeyField, KeyFieldName}, std::pair{ContentsField, ContentsFieldName}})
    if (Archive.Fields[Index].FieldName() != Name)
      throw TReaderError(Where + " is not a text archive: field " + std::to_string(Index + 1) +
                         " is '" + Archive.Fields[Index].FieldName() + "', not '" + Name + "'");
  std::set<std::string> Keys;
  for (Archive.First(); !Archive.Eof(); Archive.Next())
    if (!Keys.insert(Archive.Fields[KeyField].AsString()).second)
      throw TReaderError(Where + " is damaged: the key " +
                         DisplayedKey(Archive.Fields[KeyField].AsString()) + " appears twice");
  return Keys.size();
}

// What the torn last store holds, as a sentence can go on with it; Unnamed: how many of its
// records cannot be named (as the verdict counts them).
std::string TornTailText(const TClientDataSet::TCutTail& Torn, std::size_t Unnamed) {
  std::string Named;
  for (const auto& Values : Torn.Records) {
    const std::optional<std::string>& Name =
        Values.size() > static_cast<std::size_t>(NameField) && Values[NameField] ? Values[NameField]
        : Values.empty()                                                         ? std::nullopt
                                                                                 : Values[KeyField];
    if (Name) Named += (Named.empty() ? "" : ", ") + DisplayedKey(*Name);
  }
  return "its last store did not reach the disk whole: " + Counted(Torn.Length, "byte", "bytes") +
         " at offset " + std::to_string(Torn.Offset) + ", holding " +
         (Named.empty()              ? std::string("no record whose head can be read")
          : Torn.Records.size() == 1 ? "the record " + Named
                                     : "the records " + Named) +
         (Unnamed == 0 ? std::string()
                       : " and " + Counted(Unnamed, "record whose head cannot be read",
                                           "records whose heads cannot be read"));
}

// Why a torn tail is not cut off: the files its records came from are gone.
std::string WhyKept(const TTornVerdict& Verdict) {
  std::string Why;
  for (std::size_t I = 0; I < Verdict.Gone.size(); ++I)
    Why += (I ? ", " : "") + DisplayedKey(Verdict.Gone[I]);
  return Verdict.Gone.empty()
             ? "its commit is whole, and " +
                   Counted(Verdict.Unaccounted, "record whose head cannot be read matches",
                           "records whose heads cannot be read match") +
                   " no text file in the folder beside the archive"
             : (Verdict.Gone.size() == 1 ? "the text file " + Why + " is"
                                         : "the text files " + Why + " are") +
                   " no longer in the folder beside the archive";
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
  if (!Refusal.empty()) return ReportRefused(Line, Refusal);
  const std::string Where = DisplayedPath(Archive.FileName);
  const std::string Sound =
      Where + " is sound: " + Counted(CheckedRecords(Archive, Where), "record", "records");
  const std::optional<TTornVerdict> Verdict = JudgeTornTail(Archive);
  if (!Verdict) {
    Print(Sound + "\n");
    return ExitOk;
  }
  const std::string Tail = TornTailText(*Archive.TornTail(), Verdict->Unnamed.size());
  if (Verdict->Cut) {
    Print(Sound + "; " + Tail +
          ". The program cuts those bytes off at its next store; their text files are still in "
          "the folder beside the archive, and it collects them again\n");
    return ExitOk;
  }
  Complain(Where + " is damaged: " + Tail + ", yet " + WhyKept(*Verdict) +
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

// Progress of a long extraction, on one line of a terminal that it rewrites; only once the
// work has taken longer than a moment, and never on a file or a pipe.
class TProgress {
 public:
  explicit TProgress(std::size_t Total)
      : total_(Total), shown_(ErrorIsTerminal()), start_(Clock::now()), last_(start_) {}
  ~TProgress() { Clear(); }
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  void Step(const char* Doing, std::size_t Done) {
    if (!shown_) return;
    const Clock::time_point Now = Clock::now();
    if (Now - start_ < std::chrono::seconds(1) || Now - last_ < std::chrono::milliseconds(100))
      return;
    last_ = Now;
    Put("\r" + std::string(Doing) + " " + std::to_string(Done) + " of " + std::to_string(total_));
  }
  // Shows Line in place of the count, once the work has taken longer than a moment.
  void Say(const std::string& Line) {
    if (shown_ && Clock::now() - start_ >= std::chrono::seconds(1)) Put("\r" + Line);
  }
  // Takes the line away, so that a message after it stands on a line of its own.
  void Clear() {
    if (width_ == 0) return;
    WriteError("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }
  static TProgress* Current;

 private:
  using Clock = std::chrono::steady_clock;
  void Put(const std::string& Line) {
    const std::size_t Width = Line.size() - 1;
    WriteError(Line + std::string(Width < width_ ? width_ - Width : 0, ' '));
    width_ = std::max(width_, Width);
  }
  std::size_t total_;
  bool shown_;
  Clock::time_point start_, last_;
  std::size_t width_ = 0;
};

TProgress* TProgress::Current = nullptr;

bool Matches(const std::string& Wanted, const std::string& Key) {
  return Wanted == Key || AsciiUpperCase(Wanted) == Key || Wanted == Displayed(Key) ||
         Wanted == DisplayedKey(Key);
}

// The keys the program would have given a file at Wanted, typed relative to the current
// folder: made absolute as the program sees its own folder (Linux: as /proc/self/exe names
// it, every link resolved; Windows: as the path was typed), then upper-cased. The file itself
// is gone once collected, so only its folder is resolved.
std::vector<std::string> TypedKeys(const std::string& Wanted) {
  std::vector<std::string> Keys;
  const std::optional<std::filesystem::path> Typed = PathFromBytes(Wanted);
  if (!Typed || Typed->empty() || !Typed->has_filename()) return Keys;
  std::error_code Error;
  std::filesystem::path Plain = std::filesystem::absolute(*Typed, Error).lexically_normal();
  if (Error) return Keys;
  Plain.make_preferred();
  Keys.push_back(ArchiveKey(Plain));
  const std::filesystem::path Folder =
      std::filesystem::weakly_canonical(Plain.parent_path(), Error);
  if (!Error) Keys.push_back(ArchiveKey(Folder / Plain.filename()));
  return Keys;
}

// The records a KEY given by the user names, by index: those whose key it is (in any case of
// a-z, or as list shows it); else the one whose key a path relative to the current folder
// would have; else the one whose name ends in it. A name that ends several records' names
// names none, and Problem lists them.
struct TFound {
  std::vector<std::size_t> Records;
  std::string Problem;
};

TFound Find(const std::string& Wanted, const std::vector<std::string>& Keys) {
  TFound Found;
  for (std::size_t I = 0; I < Keys.size(); ++I)
    if (Matches(Wanted, Keys[I])) Found.Records.push_back(I);
  if (!Found.Records.empty()) return Found;
  const std::vector<std::string> Typed = TypedKeys(Wanted);
  for (std::size_t I = 0; I < Keys.size(); ++I)
    if (std::find(Typed.begin(), Typed.end(), Keys[I]) != Typed.end()) Found.Records.push_back(I);
  if (!Found.Records.empty()) return Found;
  const std::string Upper = AsciiUpperCase(Wanted);
  for (std::size_t I = 0; I < Keys.size(); ++I) {
    const std::string_view Last = LastComponent(Keys[I]);
    if (Last == Upper || Wanted == Displayed(Last)) Found.Records.push_back(I);
  }
  if (Found.Records.size() > 1) {
    std::string Listed;
    for (std::size_t I = 0; I < Found.Records.size(); ++I)
      Listed += (I == 0                          ? ""
                 : I + 1 == Found.Records.size() ? " and "
                                                 : ", ") +
                DisplayedKey(Keys[Found.Records[I]]);
    Found.Problem = "the name " + Displayed(Wanted) + " ends " +
                    std::to_string(Found.Records.size()) + " records' names: " + Listed +
                    "; give the key of the one you mean";
    Found.Records.clear();
  }
  return Found;
}

// Every record's key, in stored order.
std::vector<std::string> KeysOf(TClientDataSet& Archive) {
  std::vector<std::string> Keys;
  Keys.reserve(static_cast<std::size_t>(Archive.RecordCount()));
  for (Archive.First(); !Archive.Eof(); Archive.Next())
    Keys.push_back(Archive.Fields[KeyField].AsString());
  return Keys;
}

// An archive opened to give records back: as the program reads it, so that a sound archive
// gives exactly what the program holds; only one the program refuses is surveyed, and then
// every intact record is given back, as unzip gives back the intact members of a damaged zip
// file.
struct TGivingBack {
  std::vector<TArchiveDamage> Damage;
  std::string Refusal;  // the program's reason, when it refuses the archive
  bool Refused() const { return !Refusal.empty(); }
};

TGivingBack OpenToGiveBack(TClientDataSet& Archive, const std::string& Name) {
  TGivingBack Opened;
  try {
    OpenArchive(Archive, Name);
    return Opened;
  } catch (const TReaderError&) {
    throw;
  } catch (const std::exception& Error) {
    Opened.Refusal = Shown(Error);
  }
  // A file that cannot be read at all fails the survey too, with the same reason.
  OpenArchive(Archive, Name, &Opened.Damage);
  return Opened;
}

// Names each damaged place (or the program's reason, where the survey found none).
void ComplainOfDamage(const TClientDataSet& Archive, const TGivingBack& Opened) {
  if (!Opened.Refused()) return;
  for (const TArchiveDamage& Found : Opened.Damage)
    Complain(DisplayedPath(Archive.FileName) + " is damaged: " + Described(Found));
  if (Opened.Damage.empty()) Complain(Opened.Refusal);
  Complain("every intact record asked for was given back; holdtext salvage " +
           DisplayedPath(Archive.FileName) + " -o <new> copies them into a new archive");
}

int Cat(const TCommandLine& Line) {
  TClientDataSet Archive;
  const TGivingBack Opened = OpenToGiveBack(Archive, Line.Operands[0]);
  const std::string& Wanted = Line.Operands[1];
  const TFound Found = Find(Wanted, KeysOf(Archive));
  int Status = Opened.Refused() ? ExitFailure : ExitOk;
  if (!Found.Problem.empty()) {
    Complain(Found.Problem);
    Status = ExitFailure;
  } else if (Found.Records.empty()) {
    Complain("no record has the key " + DisplayedKey(Wanted) +
             (Opened.Refused() ? " among the intact ones" : ""));
    Status = ExitFailure;
  } else {
    // Two keys can match one KEY only in an archive made by hand (one as it is, the other as
    // shown); the first is given.
    std::size_t Index = 0;
    for (Archive.First(); Index < Found.Records.front(); Archive.Next()) ++Index;
    Archive.Fields[ContentsField].ReadPieces([](const void* Data, std::size_t Size) {
      Print(std::string(static_cast<const char*>(Data), Size));
    });
  }
  ComplainOfDamage(Archive, Opened);
  return Status;
}

void Complain(const std::string& Text) {
  if (TProgress::Current) TProgress::Current->Clear();
  WriteError("holdtext: " + Text + "\n");
}

std::string Refused(std::string_view Key, std::string_view Part) {
  return "refusing to write the record " + DisplayedKey(Key) + ": its name '" + DisplayedKey(Part) +
         "' would not be a file inside the output folder";
}

// Every component that OutputName uses passes through here. Bytes that form no path on this system
// and names that IsPlainFileName turns down end in the same refusal; Key serves only its message.
std::filesystem::path PlainName(std::string_view Key, std::string_view Part) {
  const std::optional<std::filesystem::path> Name = PathFromBytes(Part);
  if (!Name || !IsPlainFileName(*Name)) throw TReaderError(Refused(Key, Part));
  return *Name;
}

// Where a record's contents go inside the output folder, from its exact name (or its key, in
// archives that keep none), split by the separators of the system that collected it
// (names.h): the last component, or with --paths the whole path as tar and unzip restore it,
// its root dropped ("C:" becomes a folder "C"). Every component must name an entry inside its
// folder and nothing else, so that no record can lead outside the output folder.
std::filesystem::path OutputName(std::string_view Key, std::string_view ExactName, bool Paths) {
  std::string_view Path = ExactName.empty() ? Key : ExactName;
  if (!Paths) return PlainName(Key, LastComponent(Path));
  const bool Windows = NameFormOf(Path) != TNameForm::Linux;
  // The Win32 prefixes that only switch off its own path parsing.
  for (const std::string_view Prefix : {"\\\\?\\", "\\\\.\\"})
    if (Windows && Path.starts_with(Prefix)) Path.remove_prefix(Prefix.size());
  std::filesystem::path Relative;
  bool First = true;
  for (std::string_view Part : NameComponents(Path)) {
    if (Part == ".") continue;
    const char Letter = static_cast<char>(Part[0] | 0x20);
    const bool Drive =
        Windows && First && Part.size() == 2 && Part[1] == ':' && Letter >= 'a' && Letter <= 'z';
    if (Drive) Part = Part.substr(0, 1);
    First = false;
    Relative /= PlainName(Key, Part);
  }
  if (Relative.empty()) throw TReaderError(Refused(Key, Path));
  return Relative;
}

// Creates the folders of Relative under Folder that are missing. One that is there must be a
// folder, not a link or other reparse point: it would carry the record outside the output
// folder.
void MakeFolders(const std::filesystem::path& Folder, const std::filesystem::path& Relative) {
  std::filesystem::path Current = Folder;
  for (const auto& Part : Relative.parent_path()) {
    Current /= Part;
    std::error_code Error;
    const auto Status = std::filesystem::symlink_status(Current, Error);
    if (std::filesystem::is_directory(Status) && IsPlainFolder(Current)) continue;
    if (std::filesystem::exists(Status))
      throw TReaderError(
          DisplayedPath(Current) + " is in the way: it is not a folder" +
          (std::filesystem::is_directory(Status) || std::filesystem::is_symlink(Status)
               ? " but a link"
               : ""));
    if (!std::filesystem::create_directory(Current, Error) && Error)
      throw TReaderError("Cannot create folder " + DisplayedPath(Current) + ": " + Error.message());
  }
}

// One selected record: where it goes, or why it cannot go anywhere.
struct TPlanned {
  std::string Key;
  // Relative to the output folder, and meaningful only while Failure is empty.
  std::filesystem::path Name;
  // The message of a refused name, kept until the writing pass so that it is reported when that
  // record's turn comes.
  std::string Failure;
};

std::string ListedKeys(const std::vector<const TPlanned*>& Records) {
  std::string Keys;
  for (std::size_t I = 0; I < Records.size(); ++I)
    Keys += (I == 0                    ? ""
             : I + 1 == Records.size() ? " and "
                                       : ", ") +
            DisplayedKey(Records[I]->Key);
  return Keys;
}

// Files put in place but not yet flushed. Each is written whole and then given its name, and
// they are flushed together (one syncfs on Linux) rather than with two flushes a file, which
// cost twenty times the writes: a file is whole or absent at every moment, and every file is
// on disk once extract ends with 0. A thread of its own flushes what was written while the
// writing goes on, so that the disk's work overlaps it and the flush at the end waits only
// for the last files; each file is flushed once, after it was written.
// Write and Flush: the main thread only.
class TPlacement {
 public:
  // The files, or bytes, written before the flusher is woken.
  static constexpr std::size_t BatchFiles = 2048;
  static constexpr std::uint64_t BatchBytes = std::uint64_t{64} << 20;

  explicit TPlacement(bool Force) : force_(Force), flusher_([this] { FlushAlong(); }) {}
  ~TPlacement() { Stop(); }
  TPlacement(const TPlacement&) = delete;
  TPlacement& operator=(const TPlacement&) = delete;

  // Writes a record's contents to Target; raises as TFileReplacement.
  void Write(const std::filesystem::path& Target, const TField& Contents) {
    // A temporary name of its own, so that a target name near the file system's limit still
    // fits; and never the permission bits of a file planted at the target's name.
    TFileReplacement Out(Target, {.ShortPrefix = ".ht", .ArchiveRules = false, .FlushLater = true});
    Contents.ReadPieces([&Out](const void* Data, std::size_t Size) { Out.Write(Data, Size); });
    Out.Commit(force_);
    std::lock_guard Guard(lock_);
    placed_.push_back(Target);
    bytes_ += Contents.DataSize();
    if (placed_.size() - flushed_ >= BatchFiles || bytes_ >= BatchBytes) wake_.notify_one();
  }

  // Makes every file written durable; answers false, having said why, when that failed.
  bool Flush() {
    Stop();
    const std::vector<std::filesystem::path> Rest(placed_.begin() + static_cast<long>(flushed_),
                                                  placed_.end());
    try {
      if (!Rest.empty()) FlushWritten(Rest);
    } catch (const std::exception& Failure) {
      if (failure_.empty()) failure_ = Shown(Failure);
    }
    if (failure_.empty()) return true;
    Complain("the " + std::to_string(placed_.size()) +
             " files extracted are in place, but not assured on disk: " + failure_);
    return false;
  }

 private:
  void FlushAlong() {
    std::unique_lock Guard(lock_);
    for (;;) {
      wake_.wait(Guard, [this] {
        return stop_ || placed_.size() - flushed_ >= BatchFiles || bytes_ >= BatchBytes;
      });
      if (stop_) return;
      const std::vector<std::filesystem::path> Batch(placed_.begin() + static_cast<long>(flushed_),
                                                     placed_.end());
      bytes_ = 0;
      Guard.unlock();
      std::string Failed;
      try {
        FlushWritten(Batch);
      } catch (const std::exception& Failure) {
        Failed = Shown(Failure);
      }
      Guard.lock();
      flushed_ += Batch.size();
      if (failure_.empty()) failure_ = Failed;
    }
  }

  void Stop() {
    {
      std::lock_guard Guard(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    if (flusher_.joinable()) flusher_.join();
  }

  bool force_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<std::filesystem::path> placed_;  // in the order written
  std::size_t flushed_ = 0;                    // placed_[0, flushed_) are on disk
  std::uint64_t bytes_ = 0;                    // written since the flusher last took a batch
  bool stop_ = false;
  std::string failure_;  // the first flush that failed
  std::thread flusher_;  // last: it starts once the rest is there
};

// Where extract writes: the output folder, made when missing, and the archive's own folder,
// which it never writes into.
struct TOutput {
  std::filesystem::path Folder;
  std::filesystem::path ArchiveFolder;
};

TOutput PrepareOutput(const TCommandLine& Line, const TClientDataSet& Archive) {
  TOutput Output;
  Output.Folder = Line.OutputFolder.empty() ? "." : ToPath(Line.OutputFolder);
  std::error_code Error;
  std::filesystem::create_directories(Output.Folder, Error);
  if (Error)
    throw TReaderError("Cannot create folder " + DisplayedPath(Output.Folder) + ": " +
                       Error.message());
  // The program watches the archive's folder and would take every text file written there
  // straight back into the archive.
  Output.ArchiveFolder = Archive.FileName.parent_path();
  if (Output.ArchiveFolder.empty()) Output.ArchiveFolder = ".";
  if (std::filesystem::equivalent(Output.Folder, Output.ArchiveFolder, Error))
    throw TUsageError(
        "refusing to extract into the archive's own folder, where the program would "
        "collect the files again at once; choose another with -o DIR");
  return Output;
}

// The records the keys Wanted select (all of them when none is given); a key that selects
// nothing, or that is ambiguous, is complained of and sets Status to failure.
std::vector<bool> SelectRecords(const std::vector<std::string>& Wanted,
                                const std::vector<std::string>& Keys, bool Refused, int& Status) {
  std::vector<bool> Selected(Keys.size(), Wanted.empty());
  for (const std::string& One : Wanted) {
    const TFound Found = Find(One, Keys);
    for (const std::size_t Index : Found.Records) Selected[Index] = true;
    if (!Found.Problem.empty()) {
      Complain(Found.Problem);
      Status = ExitFailure;
    } else if (Found.Records.empty()) {
      Complain("no record has the key " + DisplayedKey(One) +
               (Refused ? " among the intact ones" : ""));
      Status = ExitFailure;
    }
  }
  return Selected;
}

// Where each selected record goes, by its place in the archive, and the records planned for
// each name as the file system compares names.
struct TPlan {
  std::vector<std::optional<TPlanned>> Records;
  std::map<std::filesystem::path, std::vector<const TPlanned*>> ByName;
  std::size_t Count = 0;  // the records selected

  bool Collides(const TPlanned& Record) const {
    return Record.Failure.empty() && ByName.at(FileNameCollation(Record.Name)).size() > 1;
  }
};

// First where each selected record would go, so that records that would meet at one name
// (two folders' notes.txt; note.txt and NOTE.txt on Windows) are all refused, whatever their
// order: writing one over another, or the first that comes, would hide the others.
TPlan PlanRecords(TClientDataSet& Archive, const std::vector<std::string>& Keys,
                  const std::vector<bool>& Selected, bool Paths) {
  TPlan Plan;
  Plan.Records.resize(Keys.size());
  std::size_t Index = 0;
  for (Archive.First(); !Archive.Eof(); Archive.Next(), ++Index) {
    if (!Selected[Index]) continue;
    ++Plan.Count;
    TPlanned& Record = Plan.Records[Index].emplace(TPlanned{Keys[Index], {}, {}});
    try {
      const bool Named = Archive.Fields.Count() > NameField && !Archive.Fields[NameField].IsNull();
      Record.Name = OutputName(Record.Key,
                               Named ? Archive.Fields[NameField].AsString() : std::string(), Paths);
    } catch (const TReaderError& Failure) {
      Record.Failure = Failure.what();
    }
  }
  for (const auto& Record : Plan.Records)
    if (Record && Record->Failure.empty())
      Plan.ByName[FileNameCollation(Record->Name)].push_back(&*Record);
  return Plan;
}

// Complains of the records that would meet at one name; answers whether there were any.
bool RefuseCollisions(const TPlan& Plan, const std::filesystem::path& Folder, bool Paths) {
  bool Any = false;
  for (const auto& [Name, Records] : Plan.ByName)
    if (Records.size() > 1) {
      Complain("refusing to write the records " + ListedKeys(Records) +
               ": they would all be written to " + DisplayedPath(Folder / Records[0]->Name) +
               (Paths ? "" : "; --paths writes each under its full path instead") +
               ", or extract one at a time by its key into a folder of its own");
      Any = true;
    }
  return Any;
}

// Writes one planned record; raises TReaderError with what to say when it cannot. Own: whether
// a folder --paths leads to is the archive's own, asked once for each.
void WriteRecord(const TPlanned& Record, const TField& Contents, const TOutput& Output,
                 std::map<std::filesystem::path, bool>& Own, TPlacement& Placement, bool Force) {
  if (!Record.Failure.empty()) throw TReaderError(Record.Failure);
  const std::filesystem::path Target = Output.Folder / Record.Name;
  MakeFolders(Output.Folder, Record.Name);
  // --paths can lead back to a watched folder, as the output folder itself can.
  std::error_code Unknown;
  const auto [Known, New] = Own.try_emplace(Target.parent_path(), false);
  if (New) Known->second = std::filesystem::equivalent(Known->first, Output.ArchiveFolder, Unknown);
  if (Known->second)
    throw TReaderError("refusing to write the record " + DisplayedKey(Record.Key) + " into " +
                       DisplayedPath(Target.parent_path()) +
                       ", the archive's own folder, where the program would collect it again");
  // A name the file system cannot hold fails here or when the file takes its name; either
  // way the record is reported and the next one written. Without --force an existing
  // file makes the file's naming fail, which is asked about only then.
  try {
    Placement.Write(Target, Contents);
  } catch (const EFCreateError&) {
    if (!Force && std::filesystem::exists(std::filesystem::symlink_status(Target, Unknown)))
      throw TReaderError(DisplayedPath(Target) + " exists; --force replaces it");
    throw;
  }
}

// Writes every planned record that meets no other at its name, each failing alone, and makes
// them durable; answers whether every one was written and flushed.
bool WriteRecords(TClientDataSet& Archive, const TPlan& Plan, const TOutput& Output, bool Force) {
  bool Sound = true;
  TProgress Progress(Plan.Count);
  TProgress::Current = &Progress;
  TPlacement Placement(Force);
  std::map<std::filesystem::path, bool> Own{{Output.Folder, false}};
  std::size_t Done = 0, Index = 0;
  for (Archive.First(); !Archive.Eof(); Archive.Next(), ++Index) {
    if (!Plan.Records[Index]) continue;
    Progress.Step("extracting:", ++Done);
    const TPlanned& Record = *Plan.Records[Index];
    if (Plan.Collides(Record)) continue;
    try {
      WriteRecord(Record, Archive.Fields[ContentsField], Output, Own, Placement, Force);
    } catch (const TReaderError& Failure) {
      Complain(Failure.what());
      Sound = false;
    } catch (const std::exception& Failure) {
      Complain("cannot extract the record " + DisplayedKey(Record.Key) + ": " + Shown(Failure));
      Sound = false;
    }
  }
  Progress.Say("extracted " + std::to_string(Done) + "; flushing to disk");
  if (!Placement.Flush()) Sound = false;
  Progress.Clear();
  TProgress::Current = nullptr;
  return Sound;
}

int Extract(const TCommandLine& Line) {
  TClientDataSet Archive;
  const TGivingBack Opened = OpenToGiveBack(Archive, Line.Operands[0]);
  const std::vector<std::string> Wanted(Line.Operands.begin() + 1, Line.Operands.end());
  const TOutput Output = PrepareOutput(Line, Archive);
  int Status = Opened.Refused() ? ExitFailure : ExitOk;
  const std::vector<std::string> Keys = KeysOf(Archive);
  const std::vector<bool> Selected = SelectRecords(Wanted, Keys, Opened.Refused(), Status);
  const TPlan Plan = PlanRecords(Archive, Keys, Selected, Line.Paths);
  if (RefuseCollisions(Plan, Output.Folder, Line.Paths)) Status = ExitFailure;
  if (!WriteRecords(Archive, Plan, Output, Line.Force)) Status = ExitFailure;
  ComplainOfDamage(Archive, Opened);
  return Status;
}

// Handles errors from Parse itself so that the general help can follow the message. A TUsageError
// that a command throws later, such as for a refused output folder, goes on to main and prints its
// message alone.
int Run(const std::vector<std::string>& Arguments) {
  TCommandLine Line;
  try {
    Line = Parse(Arguments);
  } catch (const TUsageError& Error) {
    Complain(std::string(Error.what()) + "\n" + GeneralHelp);
    return ExitUsage;
  }
  if (Line.Help) {
    // A leading --help or -h is itself the Command, matches none of the names and so gets the
    // general text.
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
  // Parse has refused every other command name, so only extract is left.
  return Extract(Line);
}

}  // namespace

}  // namespace fp

using namespace fp;

// Last stop for what the commands throw. The handler for TUsageError must stay before the general
// one, or a wrong command line would end with 1 instead of 2. The arguments are fetched inside the
// try, so that a standard exception from there is reported too.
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
