#include "format/displayed.h"

#include <cstdint>
#include <cstdio>

#include "format/pathbytes.h"

namespace fp {

namespace {

// The code point of the well-formed UTF-8 sequence of Length bytes at Text[At].
char32_t CodePoint(std::string_view Text, std::size_t At, std::size_t Length) {
  static const std::uint8_t LeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t Point = static_cast<std::uint8_t>(Text[At]) & LeadMask[Length];
  for (std::size_t I = 1; I < Length; ++I)
    Point = (Point << 6) | (static_cast<std::uint8_t>(Text[At + I]) & 0x3F);
  return Point;
}

// Code points that are valid text, yet would move or hide what a terminal shows.
bool Misleading(char32_t Point) {
  return (Point >= 0x80 && Point <= 0x9F) || (Point >= 0x202A && Point <= 0x202E) ||
         (Point >= 0x2066 && Point <= 0x2069);
}

}  // namespace

std::string Displayed(std::string_view Bytes) {
  std::string Out;
  char Escape[16];
  for (std::size_t At = 0; At < Bytes.size();) {
    const auto Byte = static_cast<std::uint8_t>(Bytes[At]);
    if (Byte == '\\') {
      Out += "\\\\";
      ++At;
    } else if (Byte >= 0x20 && Byte < 0x7F) {
      Out.push_back(Bytes[At++]);
    } else if (const std::size_t Length = Byte >= 0x80 ? Utf8Length(Bytes, At) : 0) {
      const char32_t Point = CodePoint(Bytes, At, Length);
      if (Misleading(Point)) {
        std::snprintf(Escape, sizeof Escape, "\\u{%04X}", static_cast<unsigned>(Point));
        Out += Escape;
      } else {
        Out.append(Bytes.substr(At, Length));
      }
      At += Length;
    } else {
      std::snprintf(Escape, sizeof Escape, "\\x%02X", static_cast<unsigned>(Byte));
      Out += Escape;
      ++At;
    }
  }
  return Out;
}

}  // namespace fp
