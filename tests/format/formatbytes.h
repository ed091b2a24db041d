#pragma once
// The documented layout of an archive file (docs/archive-format.md), written by hand and
// independently of the codec, for the tests of the codec and of the dataset.

#include <cstdint>
#include <string>

#include "crc32c.h"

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
