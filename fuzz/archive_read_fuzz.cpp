// The readers over any bytes: version 1 whole, version 2 strictly and surveyed. Neither may
// read past the end, allocate beyond the file, crash or hang; a refusal is TArchiveFormatError.
// An input whose first byte is odd gets the program's version 2 header in front, so that the
// fuzzer spends its time on frames rather than on the header's checksum.

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/archivefile.h"
#include "format/archivev2.h"
#include "fuzz/fuzzsource.h"
#include "store/recovery.h"

namespace {

std::string ProgramHeader() {
  return ArchiveHeaderV2({{"Filename", ArchiveTypeString, 3 * 32768, true},
                          {"File", ArchiveTypeBlob, 0, false},
                          {"Name", ArchiveTypeString, 3 * 32768, false}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  std::string Bytes(reinterpret_cast<const char*>(Data), Size);
  if (Size > 0 && (Data[0] & 1)) Bytes = ProgramHeader() + Bytes.substr(1);
  TFuzzSource Source(Bytes);
  const auto Version = ArchiveVersionOf(Source);
  if (!Version || *Version == ArchiveVersion) {
    try {
      ReadArchive(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size());
    } catch (const TArchiveFormatError&) {
    }
    return 0;
  }
  for (const TReadMode Mode : {TReadMode::Strict, TReadMode::Survey}) {
    try {
      const TArchiveV2 Archive = ReadArchiveV2(Source, Mode, true);
      for (const TStoredRecord& Record : Archive.Records) {
        if (Record.Frame.Offset + Record.Frame.Length > Bytes.size()) Fail("a record past the end");
        RecordContentSound(Source, Archive.Fields, Record);
      }
      if (Archive.Last.End > Bytes.size()) Fail("a commit past the end");
    } catch (const TArchiveFormatError&) {
      if (Mode == TReadMode::Survey && Bytes.size() > 0 && (Data[0] & 1))
        Fail("a survey refused a file whose header holds");
    }
  }
  return 0;
}
