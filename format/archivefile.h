#pragma once
// The archive file's codec: the bytes of a whole file from field definitions and values, and
// back. docs/archive-format.md is the format's one description; the constants here are the
// numbers it names. Any thread; no state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fp {

constexpr std::uint8_t ArchiveMagic[8] = {0x89, 'H', 'O', 'L', 'D', '\r', '\n', 0x1A};
constexpr std::uint32_t ArchiveVersion = 1;
constexpr std::uint32_t ArchiveTypeString = 1, ArchiveTypeBlob = 2;
constexpr std::uint32_t ArchiveFlagRequired = 1;
constexpr std::uint64_t ArchiveNullLength = ~std::uint64_t{0};
constexpr std::size_t ArchiveMaxNameLength = 255;

// A field definition as the file holds it.
struct TArchiveField {
  std::string Name;
  std::uint32_t Type = 0;  // ArchiveTypeString or ArchiveTypeBlob
  int Size = 0;            // a string's longest value; fits the file's u32 when not negative
  bool Required = false;
};

// A value: bytes somewhere in memory, or null (Data == nullptr). A value the reader gives
// (Loaded) points into the bytes it read, just after its encoded length, and carries the CRC
// of the file up to that length and up to its end: a write then carries a run of such values
// over without reading them again.
struct TArchiveValue {
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  std::uint32_t CrcBefore = 0, CrcAfter = 0;
  bool Loaded = false;
};

// What a file holds: its fields and its values, record by record.
struct TArchiveContent {
  std::vector<TArchiveField> Fields;
  std::vector<TArchiveValue> Values;
};

// A file that is not a sound archive; what() says what is wrong, without naming the file.
class TArchiveFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What is wrong with a set of definitions (none, names not 1 to 255 bytes or not unique, an
// unknown type, a negative size or a string size below 1), or nothing.
std::optional<std::string> ArchiveFieldsProblem(const std::vector<TArchiveField>& Fields);

// Reads a whole file. Every length is checked against what is left before anything is read or
// allocated for it, so no field, sound checksum or not, can make this read or allocate beyond
// the Size bytes at Data. The values point into Data. Raises TArchiveFormatError.
TArchiveContent ReadArchive(const std::uint8_t* Data, std::size_t Size);

// Writes a whole file through Write, in pieces: the definitions, Values (Fields.size() per
// record; REQUIRES a whole number of records, none null where required) and the checksum.
// Runs of Loaded values that still stand one after the other, as read, go out in one piece.
// Whatever Write raises reaches the caller.
void WriteArchive(const std::vector<TArchiveField>& Fields, std::span<const TArchiveValue> Values,
                  const std::function<void(const void* Data, std::size_t Size)>& Write);

}  // namespace fp
