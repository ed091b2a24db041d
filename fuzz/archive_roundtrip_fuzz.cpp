// Write, then read: the input drives stores of records (new keys and replacements, contents of
// any bytes) written as the store engine writes them, with each replaced record erased after its
// commit. The strict read must give back exactly the records of the last version of each key.
// Then one place of the file is damaged as the input says (a flip, a cut, bytes inserted): the
// readers must stay within the file, and the survey must keep every record left whole.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "format/archivefile.h"
#include "format/archivev2.h"
#include "format/crc32c.h"
#include "fuzz/fuzzsource.h"
#include "store/recovery.h"

using namespace fp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput Input(Data, Size);
  auto [File, HeaderEnd, Live] = WriteStores(Input, false);
  {
    TFuzzSource Source(File);
    TArchiveV2 Read;
    try {
      Read = ReadArchiveV2(Source, TReadMode::Strict, true);
    } catch (const TArchiveFormatError&) {
      Fail("the file as written is refused");
    }
    if (Read.Records.size() != Live.size()) Fail("not every record read back");
    for (const TStoredRecord& Record : Read.Records) {
      const auto Found = Live.find(std::string(Record.Values[0].Bytes));
      if (Found == Live.end() || !(Found->second.first == Record.Frame))
        Fail("a record read back that is not the last of its key");
      if (!RecordContentSound(Source, FuzzFields, Record)) Fail("contents read back changed");
    }
  }
  // One damage, as the rest of the input says.
  if (Input.Empty() || File.empty()) return 0;
  const std::size_t At = (std::size_t{Input.Byte()} << 8 | Input.Byte()) % File.size();
  switch (Input.Byte() % 3) {
    case 0:
      File[At] = static_cast<char>(File[At] ^ (1 << (Input.Byte() % 8)));
      break;
    case 1:
      File.erase(At, 1 + Input.Byte() % 64);
      break;
    default:
      File.insert(At, Input.Bytes(1 + Input.Byte() % 64));
  }
  TFuzzSource Damaged(File);
  try {
    ReadArchiveV2(Damaged, TReadMode::Strict, true);
  } catch (const TArchiveFormatError&) {
  }
  try {
    const TArchiveV2 Survey = ReadArchiveV2(Damaged, TReadMode::Survey, true);
    for (const TStoredRecord& Record : Survey.Records)
      if (!RecordContentSound(Damaged, FuzzFields, Record)) Fail("a survey kept a damaged record");
  } catch (const TArchiveFormatError&) {
    if (At >= ArchiveHeaderV2(FuzzFields).size())
      Fail("a survey refused a file whose header holds");
  }
  return 0;
}
