// The readers over any bytes: version 1 whole, version 2 strictly and surveyed. Neither may
// read past the end, allocate beyond the file, crash or hang; a refusal is TArchiveFormatError.
// An input whose first byte is odd gets the program's version 2 header in front, so that the
// fuzzer spends its time on frames rather than on the header's checksum. A torn tail whose
// commit is whole is judged against a folder of files whose records could split its runs: a
// split it takes covers those runs exactly.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "format/archivefile.h"
#include "format/archivev2.h"
#include "fuzz/fuzzsource.h"
#include "store/recovery.h"

namespace fp {

namespace {

std::string ProgramHeader() {
  return ArchiveHeaderV2({{"Filename", ArchiveTypeString, 3 * 32768, true},
                          {"File", ArchiveTypeBlob, 0, false},
                          {"Name", ArchiveTypeString, 3 * 32768, false}});
}

}  // namespace

}  // namespace fp

using namespace fp;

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
      if (Archive.TornChain) {
        std::vector<std::uint64_t> Files;
        std::uint64_t Runs = 0;
        for (const TTornChain::TPart& Part : Archive.TornChain->Parts)
          if (Part.Unnamed) {
            Runs += Part.Range.Length;
            Files.insert(Files.end(),
                         {Part.Range.Length / 2, Part.Range.Length - Part.Range.Length / 2,
                          Part.Range.Length / 3, 1 + Data[Size - 1] % 64u});
          }
        const TTornVerdict Verdict =
            JudgeTornTail({}, Archive.TornUnnamed, Archive.TornChain,
                          {[](std::string_view) { return true; }, [&] { return Files; }});
        if (Verdict.Cut && std::accumulate(Verdict.Unnamed.begin(), Verdict.Unnamed.end(),
                                           std::uint64_t{0}) != Runs)
          Fail("a split that does not cover the runs");
      }
    } catch (const TArchiveFormatError&) {
      if (Mode == TReadMode::Survey && Bytes.size() > 0 && (Data[0] & 1))
        Fail("a survey refused a file whose header holds");
    }
  }
  return 0;
}
