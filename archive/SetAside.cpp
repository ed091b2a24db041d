#include "archive/SetAside.h"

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

namespace {

// The name a set-aside file had: "<name>.<8 lower-case hex>.del" gives <name>; ".<8 hex>.del"
// (a name too long for the suffix) gives an empty one. Anything else is not the program's.
std::optional<std::string> OwnName(const std::string& Aside) {
  constexpr std::size_t Suffix = 1 + 8 + 4;
  if (Aside.size() < Suffix || Aside.compare(Aside.size() - 4, 4, ".del") != 0 ||
      Aside[Aside.size() - Suffix] != '.')
    return std::nullopt;
  for (std::size_t I = Aside.size() - Suffix + 1; I < Aside.size() - 4; ++I)
    if (!((Aside[I] >= '0' && Aside[I] <= '9') || (Aside[I] >= 'a' && Aside[I] <= 'f')))
      return std::nullopt;
  return Aside.substr(0, Aside.size() - Suffix);
}

// Whether the current record's contents are the file's bytes.
bool SameBytes(TField& Contents, const std::filesystem::path& Path) {
  const std::optional<TFileContent> File = ReadWholeFile(Path);
  if (!File || Contents.DataSize() != File->Size) return false;
  std::size_t At = 0;
  bool Same = true;
  Contents.ReadPieces([&](const void* Data, std::size_t Size) {
    Same = Same && At + Size <= File->Size && std::memcmp(File->Data.get() + At, Data, Size) == 0;
    At += Size;
  });
  return Same && At == File->Size;
}

}  // namespace

namespace {

struct TLeftover {
  std::filesystem::path Aside;
  std::string Own;  // empty: not known
  bool Held = false;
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

// Settles Found; answers those that stay, with why. Who: who set them aside, for the report.
std::vector<std::pair<std::filesystem::path, std::exception_ptr>> Settle(
    TClientDataSet& HoldDataSet, const std::filesystem::path& AppDir, std::vector<TLeftover> Found,
    const std::string& Who) {
  std::vector<std::pair<std::filesystem::path, std::exception_ptr>> Kept;
  if (Found.empty()) return Kept;
  try {
    HoldDataSet.Open();
    HoldDataSet.IndexFieldNames = KeyFieldName;
    for (TLeftover& Leftover : Found) {
      const auto Own = PathFromBytes(Leftover.Own);
      if (Leftover.Own.empty() || !Own) continue;
      Leftover.Held = HoldDataSet.FindKey({ArchiveKey(AppDir / *Own)}) &&
                      SameBytes(HoldDataSet.Fields[ContentsField], Leftover.Aside);
    }
    HoldDataSet.Close();
  } catch (const Exception&) {
    // Refused, or a leftover that cannot be read: whatever it did not confirm comes back.
    try {
      HoldDataSet.Close();
    } catch (...) {
    }
  }
  for (const TLeftover& Leftover : Found) {
    const auto Own = PathFromBytes(Leftover.Own);
    if (Leftover.Held) {
      if (!DeleteFile(Leftover.Aside) && FileExists(Leftover.Aside))
        Kept.emplace_back(
            Leftover.Aside,
            std::make_exception_ptr(EFCreateError(
                "Cannot delete " + QuotedPath(Leftover.Aside) +
                ", which the archive holds: it stays and is tried at the next start")));
      continue;
    }
    if (!Leftover.Own.empty() && Own && RenameFileNoReplace(Leftover.Aside, AppDir / *Own))
      continue;
    Kept.emplace_back(
        Leftover.Aside,
        std::make_exception_ptr(EFCreateError(
            "Kept " + QuotedPath(Leftover.Aside) + ", a text file that " + Who + " set aside " +
            "to delete and that the archive does not hold: " +
            (Leftover.Own.empty() || !Own ? std::string("its name is not known")
                                          : "its name " + QuotedPath(AppDir / *Own) + " is taken") +
            "; give it a name ending in .txt to have it collected")));
  }
  return Kept;
}

}  // namespace

std::vector<std::pair<std::filesystem::path, std::exception_ptr>> SettleSetAsideFiles(
    TClientDataSet& HoldDataSet, const std::filesystem::path& AppDir) {
  return Settle(HoldDataSet, AppDir, FindLeftovers(AppDir, "*.del"), "an earlier run");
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
    for (auto& [Aside, Why] : Settle(HoldDataSet, appDir_, std::move(Found), "File Processor")) {
      Still.insert(Aside);
      if (reported_.insert(Aside).second) Reports.push_back(Why);
    }
    std::erase_if(reported_,
                  [&](const std::filesystem::path& Aside) { return !Still.contains(Aside); });
    waiting_ = std::move(Still);
  } catch (...) {
    // A listing or a look that failed: what waits is tried again after the next store.
  }
  return Reports;
}
