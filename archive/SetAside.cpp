/*
 * Settles leftovers in three passes: it lists the files whose names fit the pattern, asks the
 * archive about each, then deletes or renames them. A file is deleted only if the record under its
 * former name's key matches it byte for byte; without that match it is renamed back or left in
 * place. No file is changed until the archive has been consulted about them all. What stays is
 * returned with an exception object that is built but not thrown.
 */
#include "archive/SetAside.h"

#include <cstring>
#include <optional>
#include <string>

#include "archive/ArchiveSchema.h"
#include "format/pathbytes.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/storage.h"

namespace {

// The name a set-aside file had: "<name>.<8 lower-case hex>.del" gives <name>; ".<8 hex>.del"
// (a name too long for the suffix) gives an empty one. Anything else is not the program's.
std::optional<std::string> OwnName(const std::string& Aside) {
  // The dot, 8 digits and ".del" make 13: "a.txt.0012abcd.del" has 18 characters, so the first 5,
  // "a.txt", are the name.
  constexpr std::size_t Suffix = 1 + 8 + 4;
  // The length test must come first, as the unsigned subtractions after it would wrap on a shorter
  // name.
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
    // The bound keeps memcmp inside the file's buffer, and after one mismatch nothing more is
    // compared.
    Same = Same && At + Size <= File->Size && std::memcmp(File->Data.get() + At, Data, Size) == 0;
    At += Size;
  });
  // Also false when the pieces ended before the file did.
  return Same && At == File->Size;
}

}  // namespace

std::vector<std::pair<std::filesystem::path, std::exception_ptr>> SettleSetAsideFiles(
    TClientDataSet& HoldDataSet, const std::filesystem::path& AppDir) {
  struct TLeftover {
    std::filesystem::path Aside;
    std::string Own;  // empty: not known
    bool Held = false;
  };
  std::vector<TLeftover> Found;
  TSearchRec Rec;
  for (int Result = FindFirst(AppDir / "*.del", faAnyFile & ~FILE_ATTRIBUTE_DIRECTORY, Rec);
       Result == 0; Result = FindNext(Rec)) {
    if (Rec.Attr & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (const auto Own = OwnName(PathBytes(Rec.Name))) Found.push_back({AppDir / Rec.Name, *Own});
  }
  FindClose(Rec);
  std::vector<std::pair<std::filesystem::path, std::exception_ptr>> Kept;
  // Without leftovers the archive is not even opened.
  if (Found.empty()) return Kept;
  try {
    HoldDataSet.Open();
    HoldDataSet.IndexFieldNames = KeyFieldName;
    for (TLeftover& Leftover : Found) {
      const auto Own = PathFromBytes(Leftover.Own);
      if (Leftover.Own.empty() || !Own) continue;
      // FindKey has to succeed first: it selects the record whose contents are then compared.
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
  // Answers from before a failure still count: if the third of five raises, the first two keep
  // theirs and the other three are not held.
  for (const TLeftover& Leftover : Found) {
    const auto Own = PathFromBytes(Leftover.Own);
    if (Leftover.Held) {
      // A failed delete is reported only if the file still exists.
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
            "Kept " + QuotedPath(Leftover.Aside) + ", a text file that an earlier run set aside " +
            "to delete and that the archive does not hold: " +
            (Leftover.Own.empty() || !Own ? std::string("its name is not known")
                                          : "its name " + QuotedPath(AppDir / *Own) + " is taken") +
            "; give it a name ending in .txt to have it collected")));
  }
  return Kept;
}
