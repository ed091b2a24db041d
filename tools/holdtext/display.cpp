#include "tools/holdtext/display.h"

#include <cstdint>
#include <cstdio>

#include "format/pathbytes.h"
#include "tools/holdtext/names.h"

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

// Appends the shown form of the character at Bytes[At] other than a backslash; answers how
// many bytes it took.
std::size_t ShowOne(std::string_view Bytes, std::size_t At, std::string& Out) {
  char Escape[16];
  const auto Byte = static_cast<std::uint8_t>(Bytes[At]);
  if (Byte >= 0x20 && Byte < 0x7F) {
    Out.push_back(Bytes[At]);
    return 1;
  }
  if (const std::size_t Length = Byte >= 0x80 ? Utf8Length(Bytes, At) : 0) {
    const char32_t Point = CodePoint(Bytes, At, Length);
    if (Misleading(Point)) {
      std::snprintf(Escape, sizeof Escape, "\\u{%04X}", static_cast<unsigned>(Point));
      Out += Escape;
    } else {
      Out.append(Bytes.substr(At, Length));
    }
    return Length;
  }
  std::snprintf(Escape, sizeof Escape, "\\x%02X", static_cast<unsigned>(Byte));
  Out += Escape;
  return 1;
}

bool IsHexDigit(char Digit) {
  return (Digit >= '0' && Digit <= '9') || (Digit >= 'A' && Digit <= 'F');
}

// Whether a backslash before Shown (what follows it, as shown) would read as part of an
// escape: \\, \xHH or \u{.
bool ReadsAsEscape(std::string_view Shown) {
  return Shown.starts_with('\\') || Shown.starts_with("u{") ||
         (Shown.size() >= 3 && Shown[0] == 'x' && IsHexDigit(Shown[1]) && IsHexDigit(Shown[2]));
}

// With Separators, a backslash is shown single where what follows cannot be read as part of
// an escape, and doubled elsewhere. Read back with the one rule (\\ a backslash, \xHH a byte,
// \u{H} a code point, a backslash before anything else itself), both forms name exactly one
// byte string.
std::string Show(std::string_view Bytes, bool Separators) {
  std::string Out;
  for (std::size_t At = 0; At < Bytes.size();) {
    if (Bytes[At] != '\\') {
      At += ShowOne(Bytes, At, Out);
      continue;
    }
    ++At;
    bool Single = Separators;
    if (Single) {
      std::string Next;
      for (std::size_t Ahead = At; Ahead < Bytes.size() && Next.size() < 3 && Bytes[Ahead] != '\\';)
        Ahead += ShowOne(Bytes, Ahead, Next);
      if (At < Bytes.size() && Bytes[At] == '\\') Next = "\\";
      Single = !ReadsAsEscape(Next);
    }
    Out += Single ? "\\" : "\\\\";
  }
  return Out;
}

}  // namespace

std::string Displayed(std::string_view Bytes) { return Show(Bytes, false); }

std::string DisplayedKey(std::string_view Key) {
  return Show(Key, NameFormOf(Key) == TNameForm::Windows);
}

std::string DisplayedNative(std::string_view Text) {
  return Show(Text, std::filesystem::path::preferred_separator == '\\');
}

std::string DisplayedPath(const std::filesystem::path& Path) {
  return "\"" + DisplayedNative(PathBytes(Path)) + "\"";
}
