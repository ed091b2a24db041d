// Salvage keeps every whole record: the input drives stores (new keys and replacements, each
// replaced record erased after its commit) written as the store engine writes them, then one
// damage as the rest of the input says (a flip, bytes cut or inserted, a disk block zeroed, the
// file cut short). Every last version of a key whose frame the damage left untouched (moved,
// perhaps, but not changed) must be kept by the survey that salvage makes, with its contents.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "format/archivev2.h"
#include "format/crc32c.h"
#include "fuzz/fuzzsource.h"
#include "store/recovery.h"

using namespace fp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput Input(Data, Size);
  auto [File, HeaderEnd, Live] = WriteStores(Input, true);
  if (File.size() <= HeaderEnd) return 0;
  // One damage, over [From, To) of the file as written.
  const std::size_t At =
      HeaderEnd + (std::size_t{Input.Byte()} << 8 | Input.Byte()) % (File.size() - HeaderEnd);
  std::size_t From = At, To = At + 1;
  switch (Input.Byte() % 5) {
    case 0:
      File[At] = static_cast<char>(File[At] ^ (1 << (Input.Byte() % 8)));
      break;
    case 1:
      To = std::min(File.size(), At + 1 + Input.Byte() % 64);
      File.erase(At, To - At);
      break;
    case 2:
      To = At;  // nothing changed, only moved
      File.insert(At, Input.Bytes(1 + Input.Byte() % 64));
      break;
    case 3:
      From = std::max(HeaderEnd, At / 4096 * 4096);
      To = std::min(File.size(), At / 4096 * 4096 + 4096);
      for (std::size_t I = From; I < To; ++I) File[I] = '\0';
      break;
    default:
      To = File.size();
      File.resize(At);
  }
  TFuzzSource Damaged(File);
  TArchiveV2 Survey;
  try {
    Survey = ReadArchiveV2(Damaged, TReadMode::Survey, true);
  } catch (const TArchiveFormatError&) {
    Fail("a survey refused a file whose header holds");
  }
  std::map<std::string, std::string> Kept;
  for (const TStoredRecord& Record : Survey.Records) {
    if (!RecordContentSound(Damaged, FuzzFields, Record)) Fail("a survey kept a damaged record");
    std::string Contents(static_cast<std::size_t>(Record.Values[1].Length), '\0');
    Damaged.Read(Record.Values[1].Offset, Contents.data(), Contents.size());
    Kept[std::string(Record.Values[0].Bytes)] = Contents;
  }
  for (const auto& [Key, Value] : Live) {
    const TFileRange& Frame = Value.first;
    const bool Untouched = Frame.Offset + Frame.Length <= From || Frame.Offset >= To;
    if (!Untouched) continue;
    const auto Found = Kept.find(Key);
    if (Found == Kept.end()) Fail("a whole record was left out");
    if (Found->second != Value.second) Fail("a whole record was kept with other contents");
  }
  return 0;
}
