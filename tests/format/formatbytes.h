#pragma once
// The documented layout of an archive file (docs/archive-format.md), written by hand and
// independently of the codec, for the tests of the codec and of the dataset.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/crc32c.h"

namespace fp {

class TFormatBytes {
 public:
  TFormatBytes& Raw(const std::string& Bytes) {
    data_ += Bytes;
    return *this;
  }
  TFormatBytes& U32(std::uint32_t Value) { return Number(Value, 4); }
  TFormatBytes& U64(std::uint64_t Value) { return Number(Value, 8); }
  TFormatBytes& Value(const std::string& Bytes) { return U64(Bytes.size()).Raw(Bytes); }
  TFormatBytes& Null() { return U64(~std::uint64_t{0}); }
  TFormatBytes& Field(const std::string& Name, std::uint32_t Type, std::uint32_t Size,
                      bool Required) {
    return U32(static_cast<std::uint32_t>(Name.size())).Raw(Name).U32(Type).U32(Size).U32(Required);
  }
  // The bytes so far, followed by their checksum.
  std::string Sealed() const {
    std::string Out = data_;
    const std::uint32_t Crc = Crc32c(0, Out.data(), Out.size());
    for (int I = 0; I < 4; ++I) Out.push_back(static_cast<char>(Crc >> (8 * I)));
    return Out;
  }

 private:
  TFormatBytes& Number(std::uint64_t Value, int Width) {
    for (int I = 0; I < Width; ++I) data_.push_back(static_cast<char>(Value >> (8 * I)));
    return *this;
  }
  std::string data_;
};

inline const std::string FormatMagic("\x89HOLD\r\n\x1A", 8);

// A header and the program's two fields, as the documentation spells them, ready for a record
// count.
inline TFormatBytes ArchiveHeader() {
  TFormatBytes Bytes;
  Bytes.Raw(FormatMagic)
      .U32(1)
      .U32(2)
      .Field("Filename", 1, 3 * 32768, true)
      .Field("File", 2, 0, false);
  return Bytes;
}

// --- Version 2, spelled out as the documentation does ---------------------------------------

inline std::string LittleBytes(std::uint64_t Value, int Width) {
  std::string Out;
  for (int I = 0; I < Width; ++I) Out.push_back(static_cast<char>(Value >> (8 * I)));
  return Out;
}

inline std::uint32_t CrcOfBytes(const std::string& Bytes) {
  return Crc32c(0, Bytes.data(), Bytes.size());
}

// The header of a version 2 file with the program's three fields, its checksum last.
inline std::string ArchiveHeaderV2Bytes() {
  TFormatBytes Bytes;
  Bytes.Raw(FormatMagic)
      .U32(2)
      .U32(3)
      .Field("Filename", 1, 3 * 32768, true)
      .Field("File", 2, 0, false)
      .Field("Name", 1, 3 * 32768, false);
  return Bytes.Sealed();
}

// A record frame of the program's three fields: key, contents, exact name (nullptr: null).
inline std::string RecordV2Bytes(const std::string& Key, const std::string* Contents,
                                 const std::string* Name) {
  std::string Head =
      LittleBytes(Key.size(), 8) + LittleBytes(Contents ? Contents->size() : ~std::uint64_t{0}, 8) +
      LittleBytes(Name ? Name->size() : ~std::uint64_t{0}, 8) +
      LittleBytes(Contents ? CrcOfBytes(*Contents) : 0, 4) + Key + (Name ? *Name : std::string());
  return "RCD1" + LittleBytes(CrcOfBytes(Head), 4) + Head + (Contents ? *Contents : std::string());
}

// A frame's place in the file.
struct TFrameAt {
  std::size_t Offset, Length;
};

// A commit frame at Offset after the commit whose chain was Chain (the header's checksum for the
// first), committing Frames and superseding Erased; Chain becomes this commit's chain.
inline std::string CommitV2Bytes(std::uint64_t Sequence, std::size_t Offset, std::uint32_t& Chain,
                                 const std::vector<TFrameAt>& Frames,
                                 const std::vector<TFrameAt>& Erased = {}) {
  std::string Linked = LittleBytes(Chain, 4);
  for (const TFrameAt& Frame : Frames)
    Linked += LittleBytes(Frame.Offset, 8) + LittleBytes(Frame.Length, 8);
  Linked += LittleBytes(Offset, 8);
  Chain = CrcOfBytes(Linked);
  std::string Out = "CMT1" + LittleBytes(Sequence, 8) +
                    LittleBytes(Offset + 24 + 16 * Erased.size() + 8, 8) +
                    LittleBytes(Erased.size(), 4);
  for (const TFrameAt& Range : Erased)
    Out += LittleBytes(Range.Offset, 8) + LittleBytes(Range.Length, 8);
  Out += LittleBytes(Chain, 4);
  return Out + LittleBytes(CrcOfBytes(Out), 4);
}

// An erased frame of Length bytes in all.
inline std::string ErasedV2Bytes(std::size_t Length) {
  const std::string Head = "DEL1" + LittleBytes(Length, 8);
  return Head + LittleBytes(CrcOfBytes(Head), 4) + std::string(Length - 16, '\0');
}

// The header's checksum, which starts the chain.
inline std::uint32_t HeaderChain(const std::string& Header) {
  std::uint32_t Crc = 0;
  for (int I = 0; I < 4; ++I)
    Crc |= std::uint32_t{static_cast<std::uint8_t>(Header[Header.size() - 4 + I])} << (8 * I);
  return Crc;
}

}  // namespace fp
