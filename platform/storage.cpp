#include "platform/storage.h"

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/storage_backend.h"

namespace fp {

std::filesystem::path TemporaryNameFor(const std::filesystem::path& Target,
                                       const std::string& ShortPrefix) {
  // Random rather than a process id, so two programs writing beside each other never meet;
  // the ".tmp" ending keeps the name out of every "*.txt" listing, short names included.
  static thread_local std::mt19937 Generator{std::random_device{}()};
  char Suffix[16];
  std::snprintf(Suffix, sizeof Suffix, ".%08x.tmp", static_cast<unsigned>(Generator()));
  if (!ShortPrefix.empty()) return Target.parent_path() / (ShortPrefix + std::string(Suffix + 1));
  std::filesystem::path Name = Target;
  Name += Suffix;
  return Name;
}

namespace {

bool IsStaleTemporaryName(const std::string& Name, const std::string& TargetName) {
  // Compared exactly: on a case-sensitive file system another spelling is another program's.
  constexpr std::size_t Digits = 8;
  constexpr std::string_view Ending = ".tmp";
  if (Name.size() != TargetName.size() + 1 + Digits + Ending.size()) return false;
  if (Name.compare(0, TargetName.size(), TargetName) != 0 || Name[TargetName.size()] != '.')
    return false;
  const std::string_view Rest = std::string_view(Name).substr(TargetName.size() + 1);
  for (const char C : Rest.substr(0, Digits))
    if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'))) return false;
  return Rest.substr(Digits) == Ending;
}

}  // namespace

std::size_t RemoveStaleTemporaries(const std::filesystem::path& Target) {
  const std::filesystem::path Folder = Target.parent_path();
  const std::u8string TargetName8 = Target.filename().u8string();
  const std::string TargetName(TargetName8.begin(), TargetName8.end());
  std::vector<std::filesystem::path> Stale;
  {
    TSearchRec Rec;
    std::filesystem::path Pattern = Target;
    Pattern += ".????????.tmp";
    // Hidden and system marks included; folders left out, as a folder is never the program's.
    for (int Found = FindFirst(Pattern, faAnyFile & ~FILE_ATTRIBUTE_DIRECTORY, Rec); Found == 0;
         Found = FindNext(Rec)) {
      const std::u8string Name8 = Rec.Name.u8string();
      if ((Rec.Attr & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          IsStaleTemporaryName(std::string(Name8.begin(), Name8.end()), TargetName))
        Stale.push_back(Folder / Rec.Name);
    }
    FindClose(Rec);
  }
  std::size_t Removed = 0;
  std::optional<std::filesystem::path> Failed;
  for (const auto& Path : Stale) {
    if (DeleteFile(Path))
      ++Removed;
    else if (!Failed && GetFileAttributes(Path) != INVALID_FILE_ATTRIBUTES)
      Failed = Path;  // a file gone meanwhile is no failure
  }
  if (Failed) {
    const std::u8string Text = Failed->u8string();
    throw EFCreateError("Cannot delete the stale temporary file \"" +
                        std::string(Text.begin(), Text.end()) + "\"");
  }
  return Removed;
}

}  // namespace fp
