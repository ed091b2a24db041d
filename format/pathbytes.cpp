/*
 * Converts between UTF-16 text and WTF-8 bytes, and on top of that between filesystem paths and
 * the bytes that stand for them. Append and Next are the encoder and decoder of a single code
 * point, and both let surrogates through. The callers of Next settle what a surrogate means:
 * Utf8Length refuses it, while Utf16FromWtf8 refuses only a lead directly followed by a trail. The
 * path functions choose their route at compile time by the size of the native character.
 */
#include "format/pathbytes.h"

#include <cstdint>

namespace fp {

namespace {

bool IsLead(char32_t Unit) { return Unit >= 0xD800 && Unit <= 0xDBFF; }
bool IsTrail(char32_t Unit) { return Unit >= 0xDC00 && Unit <= 0xDFFF; }

void Append(std::string& Out, char32_t Code) {
  auto Byte = [&Out](char32_t Value) { Out.push_back(static_cast<char>(Value)); };
  if (Code < 0x80) {
    Byte(Code);
  } else if (Code < 0x800) {
    Byte(0xC0 | (Code >> 6));
    Byte(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Byte(0xE0 | (Code >> 12));
    Byte(0x80 | ((Code >> 6) & 0x3F));
    Byte(0x80 | (Code & 0x3F));
  } else {
    Byte(0xF0 | (Code >> 18));
    Byte(0x80 | ((Code >> 12) & 0x3F));
    Byte(0x80 | ((Code >> 6) & 0x3F));
    Byte(0x80 | (Code & 0x3F));
  }
}

// Decodes one code point at Bytes[At...], surrogates allowed; nullopt when malformed.
std::optional<char32_t> Next(std::string_view Bytes, std::size_t& At) {
  const auto Byte = [&](std::size_t I) { return static_cast<std::uint8_t>(Bytes[I]); };
  const std::uint8_t First = Byte(At);
  std::size_t Length;
  char32_t Code, Minimum;
  // Leads C0 and C1 could only start overlong forms, and F5 and up only values past 0x10FFFF, so
  // they fall to the last branch together with stray continuation bytes.
  if (First < 0x80) {
    ++At;
    return First;
  } else if (First >= 0xC2 && First <= 0xDF) {
    Length = 2, Code = First & 0x1F, Minimum = 0x80;
  } else if (First >= 0xE0 && First <= 0xEF) {
    Length = 3, Code = First & 0x0F, Minimum = 0x800;
  } else if (First >= 0xF0 && First <= 0xF4) {
    Length = 4, Code = First & 0x07, Minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Needs At <= Bytes.size(), or the subtraction wraps; the callers' At is below it.
  if (Bytes.size() - At < Length) return std::nullopt;
  for (std::size_t I = 1; I < Length; ++I) {
    const std::uint8_t Continuation = Byte(At + I);
    if ((Continuation & 0xC0) != 0x80) return std::nullopt;
    Code = (Code << 6) | (Continuation & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (Code < Minimum || Code > 0x10FFFF) return std::nullopt;
  // At moves only on success, so after nullopt it still marks the malformed sequence.
  At += Length;
  return Code;
}

}  // namespace

std::string Wtf8FromUtf16(std::u16string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char32_t Unit = Text[I];
    if (IsLead(Unit) && I + 1 < Text.size() && IsTrail(Text[I + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      Append(Out, 0x10000 + ((Unit - 0xD800) << 10) + (Text[I + 1] - 0xDC00));
      ++I;
    } else {
      Append(Out, Unit);  // a lone surrogate is encoded as it stands
    }
  }
  return Out;
}

std::size_t Utf8Length(std::string_view Text, std::size_t At) {
  std::size_t End = At;
  const std::optional<char32_t> Code = Next(Text, End);
  if (!Code || (*Code >= 0xD800 && *Code <= 0xDFFF)) return 0;
  return End - At;
}

std::optional<std::u16string> Utf16FromWtf8(std::string_view Bytes) {
  std::u16string Out;
  // Enough for any input: no sequence yields more units than it has bytes, four bytes giving two.
  Out.reserve(Bytes.size());
  bool AfterLoneLead = false;
  for (std::size_t At = 0; At < Bytes.size();) {
    const std::optional<char32_t> Code = Next(Bytes, At);
    if (!Code) return std::nullopt;
    // A lead half directly followed by a trail half has one spelling only: four bytes.
    if (AfterLoneLead && IsTrail(*Code)) return std::nullopt;
    // Remembers only the code point just before: ED A0 BD (D83D) then ED B8 80 (DE00) is refused,
    // but one character between them makes both acceptable.
    AfterLoneLead = IsLead(*Code);
    if (*Code >= 0x10000) {
      Out.push_back(static_cast<char16_t>(0xD800 + ((*Code - 0x10000) >> 10)));
      Out.push_back(static_cast<char16_t>(0xDC00 + ((*Code - 0x10000) & 0x3FF)));
    } else {
      Out.push_back(static_cast<char16_t>(*Code));
    }
  }
  return Out;
}

// The native form decides: UTF-16 names (Windows) go through WTF-8, byte names (Linux) stay.
// Templates, so that only the branch for this system's form is compiled.
template <class TNative>
std::string NativeToBytes(const std::basic_string<TNative>& Native) {
  if constexpr (sizeof(TNative) == 1)
    return Native;
  else
    return Wtf8FromUtf16(std::u16string(Native.begin(), Native.end()));
}

template <class TNative>
std::optional<std::basic_string<TNative>> BytesToNative(std::string_view Bytes) {
  // Byte names are taken unchecked, so this branch never gives nullopt.
  if constexpr (sizeof(TNative) == 1) {
    return std::basic_string<TNative>(Bytes);
  } else {
    const std::optional<std::u16string> Units = Utf16FromWtf8(Bytes);
    if (!Units) return std::nullopt;
    return std::basic_string<TNative>(Units->begin(), Units->end());
  }
}

std::string PathBytes(const std::filesystem::path& Path) { return NativeToBytes(Path.native()); }

std::optional<std::filesystem::path> PathFromBytes(std::string_view Bytes) {
  auto Native = BytesToNative<std::filesystem::path::value_type>(Bytes);
  if (!Native) return std::nullopt;
  return std::filesystem::path(std::move(*Native));
}

std::string QuotedPath(const std::filesystem::path& Path) { return "\"" + PathBytes(Path) + "\""; }

}  // namespace fp
