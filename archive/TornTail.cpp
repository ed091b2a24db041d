#include "archive/TornTail.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "format/pathbytes.h"
#include "platform/files.h"
#include "platform/folder.h"

namespace fp {

std::optional<TTornVerdict> JudgeTornTail(const TClientDataSet& HoldDataSet) {
  const TClientDataSet::TCutTail* Torn = HoldDataSet.TornTail();
  if (!Torn) return std::nullopt;
  std::vector<std::optional<std::string>> Names;
  for (const auto& Values : Torn->Records)
    Names.push_back(Values.size() > static_cast<std::size_t>(NameField) ? Values[NameField]
                                                                        : std::nullopt);
  // The folder as the program names it in its records: a whole path, links resolved.
  std::error_code Error;
  std::filesystem::path Folder = std::filesystem::absolute(HoldDataSet.FileName, Error);
  Folder = std::filesystem::weakly_canonical(Folder.parent_path(), Error);
  const std::size_t FieldCount = static_cast<std::size_t>(HoldDataSet.Fields.Count());
  const TTailFolder View{
      [](std::string_view Name) {
        const auto Path = PathFromBytes(Name);
        return !Path || FileExists(*Path);
      },
      [&] {
        // The lengths of the records the text files in the folder would make.
        std::vector<std::uint64_t> Lengths;
        TSearchRec Rec;
        for (int Result = FindFirst(Folder / "*.txt", 0, Rec); Result == 0; Result = FindNext(Rec))
          if (Rec.Type == TEntryType::File)
            Lengths.push_back(
                TextRecordLength(FieldCount, PathBytes(Folder / Rec.Name).size(), Rec.Size));
        FindClose(Rec);
        return Lengths;
      }};
  return JudgeTornTail(Names, Torn->Unnamed, Torn->Chain, View);
}

}  // namespace fp
