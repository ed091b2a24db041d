#include "archive/SetAside.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "archive/ArchiveSchema.h"
#include "format/pathbytes.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/report.h"
#include "platform/storage.h"

namespace fp {

namespace {

bool IsTxt(const std::string& Name) {
  if (Name.size() < 4) return false;
  const std::string End = Name.substr(Name.size() - 4);
  return End[0] == '.' && (End[1] | 0x20) == 't' && (End[2] | 0x20) == 'x' &&
         (End[3] | 0x20) == 't';
}

// The name a set-aside file had: "<name>.txt.<8 lower-case hex>.del" gives "<name>.txt" (".txt"
// in any case, as the listing matches it); ".<8 hex>.del" (a name too long for the suffix) gives
// an empty one. Anything else is not the program's: it sets aside only the text files it holds.
std::optional<std::string> OwnName(const std::string& Aside) {
  constexpr std::size_t Suffix = 1 + 8 + 4;
  if (Aside.size() < Suffix || Aside.compare(Aside.size() - 4, 4, ".del") != 0 ||
      Aside[Aside.size() - Suffix] != '.')
    return std::nullopt;
  for (std::size_t I = Aside.size() - Suffix + 1; I < Aside.size() - 4; ++I)
    if (!((Aside[I] >= '0' && Aside[I] <= '9') || (Aside[I] >= 'a' && Aside[I] <= 'f')))
      return std::nullopt;
  std::string Own = Aside.substr(0, Aside.size() - Suffix);
  if (!Own.empty() && !IsTxt(Own)) return std::nullopt;
  return Own;
}

// How a file's bytes stand to the current record's contents.
enum class TCopy {
  Other,  // anything else: a version the archive does not hold
  Same,   // byte for byte
  Torn,   // what a power cut leaves of them: no longer, every 4 KiB block either theirs or zeros
};

TCopy CopyOf(TField& Contents, const std::filesystem::path& Path) {
  const std::optional<TFileContent> File = ReadWholeFile(Path);
  if (!File || File->Size > Contents.DataSize()) return TCopy::Other;
  constexpr std::size_t Block = 4096;
  const std::uint8_t* Bytes = File->Data.get();
  std::vector<bool> Differs((File->Size + Block - 1) / Block, false);
  std::size_t At = 0;
  Contents.ReadPieces([&](const void* Data, std::size_t Size) {
    const auto* Record = static_cast<const std::uint8_t*>(Data);
    for (std::size_t I = 0; I < Size && At + I < File->Size;) {
      // A block at a time: a whole one that matches costs one comparison.
      const std::size_t B = (At + I) / Block;
      const std::size_t Run =
          std::min({Size - I, File->Size - (At + I), (B + 1) * Block - (At + I)});
      if (!Differs[B] && std::memcmp(Record + I, Bytes + At + I, Run) != 0) Differs[B] = true;
      I += Run;
    }
    At += Size;
  });
  bool Same = File->Size == Contents.DataSize(), Torn = true;
  for (std::size_t B = 0; B < Differs.size() && Torn; ++B) {
    if (!Differs[B]) continue;
    Same = false;
    for (std::size_t I = B * Block; I < std::min(File->Size, (B + 1) * Block) && Torn; ++I)
      Torn = Bytes[I] == 0;
  }
  return Same ? TCopy::Same : Torn ? TCopy::Torn : TCopy::Other;
}

struct TLeftover {
  std::filesystem::path Aside;
  std::string Own;  // empty: not known
  TCopy Held = TCopy::Other;
};

// One that stays, and why.
struct TStay {
  std::filesystem::path Aside;
  bool Link = false;
  enum TWhy { Taken, Unknown, Undeletable } Why = Taken;
  std::exception_ptr Error;
};

// The program's leftovers among the entries Pattern lists.
std::vector<TLeftover> FindLeftovers(const std::filesystem::path& AppDir,
                                     const std::filesystem::path& Pattern) {
  std::vector<TLeftover> Found;
  TSearchRec Rec;
  for (int Result = FindFirst(AppDir / Pattern, faAnyFile & ~FILE_ATTRIBUTE_DIRECTORY, Rec);
       Result == 0; Result = FindNext(Rec)) {
    if (Rec.Attr & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (const auto Own = OwnName(PathBytes(Rec.Name))) Found.push_back({AppDir / Rec.Name, *Own});
  }
  FindClose(Rec);
  return Found;
}

std::string Counted(std::size_t N, const std::string& One, const std::string& Many) {
  return std::to_string(N) + " " + (N == 1 ? One : Many);
}

// One report for Stays (not empty). Who: who set them aside.
std::exception_ptr ReportOf(const std::vector<TStay>& Stays, const std::string& Who) {
  if (Stays.size() == 1) return Stays.front().Error;
  std::size_t Links = 0, Why[3] = {0, 0, 0};
  for (const TStay& Stay : Stays) {
    Links += Stay.Link;
    ++Why[Stay.Why];
  }
  const std::size_t Texts = Stays.size() - Links;
  std::string Kinds;
  if (Links) Kinds = Counted(Links, "symbolic link", "symbolic links");
  if (Links && Texts) Kinds += " and ";
  if (Texts) Kinds += Counted(Texts, "text file", "text files");
  std::vector<std::string> Reasons;
  if (Why[TStay::Taken])
    Reasons.push_back(Counted(Why[TStay::Taken], "stays because its name is taken",
                              "stay because their names are taken"));
  if (Why[TStay::Unknown])
    Reasons.push_back(Counted(Why[TStay::Unknown], "stays because its name is not known",
                              "stay because their names are not known"));
  if (Why[TStay::Undeletable])
    Reasons.push_back(Counted(Why[TStay::Undeletable],
                              "is held by the archive but could not be deleted",
                              "are held by the archive but could not be deleted") +
                      " (tried again at the next start)");
  std::string Text = std::to_string(Stays.size()) + " entries that " + Who +
                     " set aside to delete are kept in the folder: " + Kinds + ". Of them, ";
  for (std::size_t I = 0; I < Reasons.size(); ++I)
    Text += (I ? (I + 1 == Reasons.size() ? " and " : ", ") : "") + Reasons[I];
  Text += ". Among them: ";
  for (std::size_t I = 0; I < Stays.size() && I < 3; ++I)
    Text += (I ? ", " : "") + QuotedPath(Stays[I].Aside);
  if (Stays.size() > 3) Text += " and " + std::to_string(Stays.size() - 3) + " more";
  Text += ".";
  if (Texts > Why[TStay::Undeletable])
    Text += " Give a text file among them a name ending in .txt to have it collected.";
  if (Links) Text += " Symbolic links are never collected and stay as they are.";
  return std::make_exception_ptr(EFCreateError(Text));
}

// Settles Found; answers those that stay, with why. Who: who set them aside, for the report.
std::vector<TStay> Settle(TClientDataSet& HoldDataSet, const std::filesystem::path& AppDir,
                          std::vector<TLeftover> Found, const std::string& Who) {
  std::vector<TStay> Kept;
  if (Found.empty()) return Kept;
  bool Opened = false;
  try {
    HoldDataSet.Open();
    Opened = true;
    HoldDataSet.IndexFieldNames = KeyFieldName;
    for (TLeftover& Leftover : Found) {
      const auto Own = PathFromBytes(Leftover.Own);
      if (Leftover.Own.empty() || !Own) continue;
      // One that cannot be read (a link, a pipe) is not confirmed; the others still are.
      try {
        if (HoldDataSet.FindKey({ArchiveKey(AppDir / *Own)}))
          Leftover.Held = CopyOf(HoldDataSet.Fields[ContentsField], Leftover.Aside);
      } catch (const Exception&) {
        Leftover.Held = TCopy::Other;
      }
    }
  } catch (const Exception&) {
    // Refused: whatever it did not confirm comes back.
  }
  if (Opened) {
    try {
      HoldDataSet.Close();
    } catch (...) {
    }
  }
  for (const TLeftover& Leftover : Found) {
    const auto Own = PathFromBytes(Leftover.Own);
    const bool Link = (GetFileAttributes(Leftover.Aside) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      GetFileAttributes(Leftover.Aside) != INVALID_FILE_ATTRIBUTES;
    if (Leftover.Held != TCopy::Other) {
      if (!DeleteFile(Leftover.Aside) && FileExists(Leftover.Aside))
        Kept.push_back(
            {Leftover.Aside, Link, TStay::Undeletable,
             std::make_exception_ptr(EFCreateError(
                 "Cannot delete " + QuotedPath(Leftover.Aside) +
                 ", which the archive holds: it stays and is tried at the next start"))});
      continue;
    }
    if (!Leftover.Own.empty() && Own && RenameFileNoReplace(Leftover.Aside, AppDir / *Own))
      continue;
    const bool Known = !Leftover.Own.empty() && Own;
    const std::string What = Link ? "a symbolic link" : "a text file";
    Kept.push_back({Leftover.Aside, Link, Known ? TStay::Taken : TStay::Unknown,
                    std::make_exception_ptr(EFCreateError(
                        "Kept " + QuotedPath(Leftover.Aside) + ", " + What + " that " + Who +
                        " set aside to delete and that the archive does not hold: " +
                        (Known ? "its name " + QuotedPath(AppDir / *Own) + " is taken"
                               : std::string("its name is not known")) +
                        (Link ? "; it stays as it is"
                              : "; give it a name ending in .txt to have it collected")))});
  }
  return Kept;
}

}  // namespace

TSetAsideLeft SettleSetAsideFiles(TClientDataSet& HoldDataSet,
                                  const std::filesystem::path& AppDir) {
  const std::vector<TStay> Stays =
      Settle(HoldDataSet, AppDir, FindLeftovers(AppDir, "*.del"), "an earlier run");
  TSetAsideLeft Left;
  for (const TStay& Stay : Stays) Left.Each.emplace_back(Stay.Aside, Stay.Error);
  if (!Stays.empty()) Left.Report = ReportOf(Stays, "an earlier run");
  return Left;
}

TSetAsideFiles::TSetAsideFiles(std::filesystem::path AppDir) : appDir_(std::move(AppDir)) {}

std::vector<std::exception_ptr> TSetAsideFiles::AfterStore(
    TClientDataSet& HoldDataSet,
    const std::vector<std::pair<std::filesystem::path, std::exception_ptr>>& Left) {
  std::vector<std::exception_ptr> Reports;
  try {
    // Only a file another program opened during the store can have been left aside: its name
    // went aside for its deletion, and a new file took the name before it could come back.
    for (const auto& [FileName, Error] : Left) {
      if (ExceptionKind(Error) != TErrorKind::InUse) continue;
      std::filesystem::path Pattern = FileName.filename();
      Pattern += ".????????.del";
      for (TLeftover& Found : FindLeftovers(appDir_, Pattern)) waiting_.insert(Found.Aside);
    }
    if (waiting_.empty()) return Reports;
    std::vector<TLeftover> Found;
    for (const std::filesystem::path& Aside : waiting_) {
      const auto Own = OwnName(PathBytes(Aside.filename()));
      if (Own && FileExists(Aside)) Found.push_back({Aside, *Own});
    }
    std::set<std::filesystem::path> Still;
    std::vector<TStay> New;
    for (TStay& Stay : Settle(HoldDataSet, appDir_, std::move(Found), "File Processor")) {
      Still.insert(Stay.Aside);
      if (reported_.insert(Stay.Aside).second) New.push_back(std::move(Stay));
    }
    if (!New.empty()) Reports.push_back(ReportOf(New, "File Processor"));
    std::erase_if(reported_,
                  [&](const std::filesystem::path& Aside) { return !Still.contains(Aside); });
    waiting_ = std::move(Still);
  } catch (...) {
    // A listing or a look that failed: what waits is tried again after the next store.
  }
  return Reports;
}

}  // namespace fp
