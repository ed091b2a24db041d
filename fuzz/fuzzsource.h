#pragma once
// What the fuzz targets share: a file's bytes in memory as the reader sees them, a stop for
// anything that must never happen, and an archive written from the input as the store engine
// writes one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "format/archivev2.h"
#include "format/crc32c.h"

namespace fp {

[[noreturn]] inline void Fail(const char* What) {
  std::fprintf(stderr, "fuzz target: %s\n", What);
  std::abort();
}

// Reads past the end are a bug of the reader, which checks every length first.
class TFuzzSource : public TArchiveSource {
 public:
  explicit TFuzzSource(std::string Bytes) : bytes_(std::move(Bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  void Read(std::uint64_t Offset, void* Data, std::size_t Size) override {
    if (Offset > bytes_.size() || Size > bytes_.size() - Offset) Fail("read past the end");
    std::memcpy(Data, bytes_.data() + Offset, Size);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The input read a byte at a time; past its end every byte reads as 0.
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

inline const std::vector<TArchiveField> FuzzFields = {{"Filename", ArchiveTypeString, 64, true},
                                                      {"File", ArchiveTypeBlob, 0, false}};

// An archive of up to 8 stores, as the input says: new keys and replacements, each replaced
// record erased after its commit. Live holds the last version of each key: its frame and
// contents.
struct TWrittenArchive {
  std::string File;
  std::size_t HeaderEnd = 0;
  std::map<std::string, std::pair<TFileRange, std::string>> Live;
};

// LongRecords: a record of length 255 grows by 5,000 bytes, so that one can span a disk block.
inline TWrittenArchive WriteStores(TInput& Input, bool LongRecords) {
  TWrittenArchive Out;
  std::string& File = Out.File;
  File = ArchiveHeaderV2(FuzzFields);
  Out.HeaderEnd = File.size();
  TCommitState State{0, File.size(), HeaderCrcV2(File)};
  for (int Store = 0; Store < 8 && !Input.Empty(); ++Store) {
    std::vector<TFileRange> Frames, Erased;
    std::map<std::string, std::pair<TFileRange, std::string>> Stored;
    for (int Count = 1 + Input.Byte() % 4; Count-- > 0;) {
      const std::string Key = "/K" + std::to_string(Input.Byte() % 6);
      const std::size_t Length = Input.Byte();
      std::string Contents = Input.Bytes(Length);
      if (LongRecords && Length == 255) Contents.append(5000, static_cast<char>(Input.Byte()));
      if (Stored.contains(Key)) continue;  // one record per key in a store
      const std::uint64_t At = File.size();
      File += RecordHeadV2(FuzzFields, {Key.size(), Contents.size()}, {Key},
                           Crc32c(0, Contents.data(), Contents.size())) +
              Contents;
      const TFileRange Frame{At, File.size() - At};
      Frames.push_back(Frame);
      if (const auto Old = Out.Live.find(Key); Old != Out.Live.end())
        Erased.push_back(Old->second.first);
      Stored[Key] = {Frame, std::move(Contents)};
    }
    File += CommitV2(State, File.size(), Frames, Erased);
    // The erase after the commit: each replaced frame overwritten by an erased one.
    for (const TFileRange& Range : Erased) {
      const std::string Head = ErasedHeadV2(Range.Length);
      File.replace(Range.Offset, Range.Length,
                   Head + std::string(Range.Length - Head.size(), '\0'));
    }
    for (auto& [Key, Value] : Stored) Out.Live[Key] = Value;
  }
  return Out;
}

}  // namespace fp
