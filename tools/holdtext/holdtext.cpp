// holdtext: reads a text archive ("HoldText.cds") so that users can get their files back.
// It lists the records, extracts them into a folder and verifies an archive. It opens the
// archive for reading only and never writes into it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ArchiveSchema.h"
#include "console.h"
#include "dataset.h"
#include "display.h"
#include "exceptions.h"
#include "filename.h"
#include "pathbytes.h"
#include "storage.h"
#include "sysutils.h"

namespace {

constexpr int ExitOk = 0, ExitFailure = 1, ExitUsage = 2;

const char* const GeneralHelp =
    "Usage: holdtext COMMAND ARCHIVE [ARGUMENTS]\n"
    "Reads a text archive (HoldText.cds) without ever changing it.\n"
    "\n"
    "Commands:\n"
    "  list ARCHIVE                    one line per record: size, a tab, the key\n"
    "  extract ARCHIVE [KEY...] [-o DIR] [--force]\n"
    "                                  write records' contents out as files\n"
    "  verify ARCHIVE                  check the archive's checksum and structure\n"
    "\n"
    "holdtext COMMAND --help tells more about each.\n";

const char* const ListHelp =
    "Usage: holdtext list ARCHIVE\n"
    "Prints one line per record, in stored order: the size of its contents in bytes, a tab,\n"
    "and its key (the upper-cased path the file was collected from). Control characters and\n"
    "bytes that are not UTF-8 are shown as \\xHH, the C1 controls and the bidirectional\n"
    "overrides and isolates as \\u{HHHH}, and a backslash as \\\\; extract accepts that form\n"
    "too, and every message shows names the same way.\n"
    "Nothing else is printed on standard output.\n";

const char* const ExtractHelp =
    "Usage: holdtext extract ARCHIVE [KEY...] [-o DIR] [--force]\n"
    "Writes the contents of each record named by a KEY (all records when none is given) to a\n"
    "file in DIR (default: the current folder, created when missing) named after the last\n"
    "component of its key. A KEY matches a record's key exactly, in any case of a-z, or in the\n"
    "form list prints. A name that would lead outside DIR is refused, and so is an existing\n"
    "file unless --force is given; each file is written whole or not at all. The archive's own\n"
    "folder is refused as DIR: the program watching it would collect the files again. A file\n"
    "is created with the default permissions (0666 less the umask), never with those of the\n"
    "file it replaces, and a link at its name is replaced, never written through.\n"
    "  -o DIR, --output DIR    the folder to write into\n"
    "  -f, --force             replace files that exist already\n"
    "  --                      what follows are keys, even if they begin with '-'\n";

const char* const VerifyHelp =
    "Usage: holdtext verify ARCHIVE\n"
    "Checks the archive's checksum and structure, that it has the fields Filename (string) and\n"
    "File (blob) in that order, and that no key appears twice. Exit status 0 when sound;\n"
    "otherwise says what is wrong on standard error and exits with 1.\n";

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
  if (Line.Command != "list" && Line.Command != "extract" && Line.Command != "verify")
    throw TUsageError("unknown command '" + Displayed(Line.Command) + "'");
  const bool Extract = Line.Command == "extract";
  bool OnlyOperands = false;
  for (std::size_t I = 1; I < Arguments.size(); ++I) {
    const std::string& Argument = Arguments[I];
    if (OnlyOperands || Argument.empty() || Argument[0] != '-' || Argument == "-") {
      Line.Operands.push_back(Argument);
    } else if (Argument == "--help" || Argument == "-h") {
      Line.Help = true;
    } else if (Extract && Argument == "--") {
      OnlyOperands = true;
    } else if (Extract && (Argument == "-o" || Argument == "--output")) {
      if (++I == Arguments.size()) throw TUsageError(Displayed(Argument) + " needs a folder");
      Line.OutputFolder = Arguments[I];
    } else if (Extract && Argument.starts_with("--output=")) {
      Line.OutputFolder = Argument.substr(9);
    } else if (Extract && (Argument == "-f" || Argument == "--force")) {
      Line.Force = true;
    } else {
      throw TUsageError("unknown option '" + Displayed(Argument) + "' for " + Line.Command);
    }
  }
  if (Line.Help) return Line;
  if (Line.Operands.empty()) throw TUsageError(Line.Command + " needs an archive");
  if (!Extract && Line.Operands.size() > 1)
    throw TUsageError(Line.Command + " takes one archive, not '" + Displayed(Line.Operands[1]) +
                      "'");
  return Line;
}

std::filesystem::path ToPath(const std::string& Bytes) {
  if (auto Path = PathFromBytes(Bytes)) return *Path;
  throw TUsageError("'" + Displayed(Bytes) + "' is not a valid path on this system");
}

// Opens the archive for reading; its two fields are taken by position, key then contents.
void OpenArchive(TClientDataSet& Archive, const std::string& Name) {
  Archive.FileName = ToPath(Name);
  Archive.Open();
  if (Archive.Fields.Count() != 2 || Archive.Fields[KeyField].DataType() != ftString ||
      Archive.Fields[ContentsField].DataType() != ftBlob)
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
    Lines += std::to_string(Archive.Fields[ContentsField].AsBytes().size()) + "\t" +
             Displayed(Archive.Fields[KeyField].AsString()) + "\n";
    if (Lines.size() >= 1u << 16) {
      Print(Lines);
      Lines.clear();
    }
  }
  Print(Lines);
  return ExitOk;
}

int Verify(const TCommandLine& Line) {
  TClientDataSet Archive;
  OpenArchive(Archive, Line.Operands[0]);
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
  Print(Where + " is sound: " + std::to_string(Keys.size()) + " records\n");
  return ExitOk;
}

void Complain(const std::string& Text) { WriteError("holdtext: " + Text + "\n"); }

// The file name a key's contents go to: its last component, after '/' or '\' (archives made
// on either system), if that names an entry inside the output folder and nothing else.
std::filesystem::path OutputName(std::string_view Key) {
  const std::size_t Slash = Key.find_last_of("/\\");
  const std::string_view Last = Slash == std::string_view::npos ? Key : Key.substr(Slash + 1);
  const std::optional<std::filesystem::path> Name = PathFromBytes(Last);
  if (!Name || !IsPlainFileName(*Name))
    throw TReaderError("refusing to write the record " + Displayed(Key) + ": its name '" +
                       Displayed(Last) + "' would not be a file inside the output folder");
  return *Name;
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

  int Status = ExitOk;
  std::set<std::filesystem::path> Written;
  for (Archive.First(); !Archive.Eof(); Archive.Next()) {
    const std::string Key = Archive.Fields[KeyField].AsString();
    bool Selected = Wanted.empty();
    for (std::size_t I = 0; I < Wanted.size(); ++I)
      if (Wanted[I] == Key || AsciiUpperCase(Wanted[I]) == Key || Wanted[I] == Displayed(Key))
        Selected = Matched[I] = true;
    if (!Selected) continue;
    try {
      const std::filesystem::path Name = OutputName(Key);
      if (!Written.insert(Name).second)
        throw TReaderError("refusing to write the record " + Displayed(Key) +
                           ": another record of this run already went to " + DisplayedPath(Name) +
                           "; extract it on its own into another folder");
      const std::filesystem::path Target = Folder / Name;
      // A name the file system cannot hold fails here or at the rename; either way the
      // record is reported and the next one written.
      std::error_code Unknown;
      if (!Line.Force && std::filesystem::exists(std::filesystem::symlink_status(Target, Unknown)))
        throw TReaderError(DisplayedPath(Target) + " exists; --force replaces it");
      const auto Bytes = Archive.Fields[ContentsField].AsBytes();
      // A temporary name of its own, so that a target name near the file system's limit still
      // fits; and never the permission bits of a file planted at the target's name.
      TFileReplacement Out(Target, {.ShortPrefix = ".ht", .ArchiveRules = false});
      Out.Write(Bytes.data(), Bytes.size());
      Out.Commit(Line.Force);
    } catch (const TReaderError& Failure) {
      Complain(Failure.what());
      Status = ExitFailure;
    } catch (const std::exception& Failure) {
      Complain("cannot extract the record " + Displayed(Key) + ": " + Shown(Failure));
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
                                      : GeneralHelp);
    return ExitOk;
  }
  if (Line.Command == "list") return List(Line);
  if (Line.Command == "verify") return Verify(Line);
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
