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
  const std::size_t HeaderEnd = File.size();
  TCommitState State{0, File.size(), HeaderCrcV2(File)};
  std::map<std::string, std::pair<TFileRange, std::string>> Live;  // key: frame, contents
  for (int Store = 0; Store < 8 && !Input.Empty(); ++Store) {
    std::vector<TFileRange> Frames, Erased;
    std::map<std::string, std::pair<TFileRange, std::string>> Stored;
    for (int Count = 1 + Input.Byte() % 4; Count-- > 0;) {
      const std::string Key = "/K" + std::to_string(Input.Byte() % 6);
      // Now and then a record over a disk block, so that a zeroed block can fall inside one.
      const std::size_t Length = Input.Byte();
      std::string Contents = Input.Bytes(Length);
      if (Length == 255) Contents.append(5000, static_cast<char>(Input.Byte()));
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
    for (const TFileRange& Range : Erased) {
      const std::string Head = ErasedHeadV2(Range.Length);
      File.replace(Range.Offset, Range.Length,
                   Head + std::string(Range.Length - Head.size(), '\0'));
    }
    for (auto& [Key, Value] : Stored) Live[Key] = Value;
  }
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
    if (!RecordContentSound(Damaged, Fields, Record)) Fail("a survey kept a damaged record");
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
