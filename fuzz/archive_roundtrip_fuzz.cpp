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

namespace {

class TInput {
 public:
  TInput(const std::uint8_t* Data, std::size_t Size) : data_(Data), size_(Size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t Count) {
    std::string Out;
    while (Count-- > 0 && at_ < size_) Out.push_back(static_cast<char>(data_[at_++]));
    return Out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

const std::vector<TArchiveField> Fields = {{"Filename", ArchiveTypeString, 64, true},
                                           {"File", ArchiveTypeBlob, 0, false}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput Input(Data, Size);
  std::string File = ArchiveHeaderV2(Fields);
  TCommitState State{0, File.size(), HeaderCrcV2(File)};
  std::map<std::string, std::pair<TFileRange, std::string>> Live;  // key: frame, contents
  for (int Store = 0; Store < 8 && !Input.Empty(); ++Store) {
    std::vector<TFileRange> Frames, Erased;
    std::map<std::string, std::pair<TFileRange, std::string>> Stored;
    for (int Count = 1 + Input.Byte() % 4; Count-- > 0;) {
      const std::string Key = "/K" + std::to_string(Input.Byte() % 6);
      const std::string Contents = Input.Bytes(Input.Byte());
      if (Stored.contains(Key)) continue;  // one record per key in a store
      const std::uint64_t At = File.size();
      File += RecordHeadV2(Fields, {Key.size(), Contents.size()}, {Key},
                           Crc32c(0, Contents.data(), Contents.size())) +
              Contents;
      const TFileRange Frame{At, File.size() - At};
      Frames.push_back(Frame);
      if (const auto Old = Live.find(Key); Old != Live.end()) Erased.push_back(Old->second.first);
      Stored[Key] = {Frame, Contents};
    }
    File += CommitV2(State, File.size(), Frames, Erased);
    // The erase after the commit: each replaced frame overwritten by an erased one.
    for (const TFileRange& Range : Erased) {
      const std::string Head = ErasedHeadV2(Range.Length);
      File.replace(Range.Offset, Range.Length,
                   Head + std::string(Range.Length - Head.size(), '\0'));
    }
    for (auto& [Key, Value] : Stored) Live[Key] = Value;
  }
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
      if (!RecordContentSound(Source, Fields, Record)) Fail("contents read back changed");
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
      if (!RecordContentSound(Damaged, Fields, Record)) Fail("a survey kept a damaged record");
  } catch (const TArchiveFormatError&) {
    if (At >= ArchiveHeaderV2(Fields).size()) Fail("a survey refused a file whose header holds");
  }
  return 0;
}
