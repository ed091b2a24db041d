#pragma once
// Shared by the listing backends: the name rule they apply to every entry they read.
// Free of platform includes, so that it sits beside <windows.h> as well as beside files.h.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fp {

// Whether Name matches Pattern, where '*' stands for any run of characters (none included) and
// '?' for exactly one, and letters compare ASCII case-insensitively; other characters compare
// as they are. Applied to the long name only: Windows would also match a pattern against an
// 8.3 short name, which lets "*.txt" find "a.txtx" through "A~1.TXT". The legacy DOS rules
// ("*.*" matching a name without a dot, a '?' before a dot matching nothing) are not copied:
// the entry must match the pattern as written. On Linux a character is a byte of the name, on
// Windows a UTF-16 unit; the difference shows only for '?' against a non-ASCII character.
template <typename CharT>
bool MatchesNamePattern(std::basic_string_view<CharT> Name, std::basic_string_view<CharT> Pattern) {
  auto Fold = [](CharT C) {
    return C >= CharT('A') && C <= CharT('Z') ? static_cast<CharT>(C - CharT('A') + CharT('a')) : C;
  };
  constexpr std::size_t None = std::basic_string_view<CharT>::npos;
  std::size_t N = 0, P = 0;
  // The last '*' seen and where in Name its run ends for now; on a mismatch the run grows.
  std::size_t StarP = None, StarN = 0;
  while (N < Name.size()) {
    if (P < Pattern.size() && Pattern[P] == CharT('*')) {
      StarP = P++;
      StarN = N;
    } else if (P < Pattern.size() &&
               (Pattern[P] == CharT('?') || Fold(Pattern[P]) == Fold(Name[N]))) {
      ++P;
      ++N;
    } else if (StarP != None) {
      P = StarP + 1;
      N = ++StarN;
    } else {
      return false;
    }
  }
  while (P < Pattern.size() && Pattern[P] == CharT('*')) ++P;
  return P == Pattern.size();
}

// The entry kinds a listing shows only when its attribute mask asks for them (hidden 0x2,
// system 0x4, directory 0x10); every other entry is always listed. Spelled as a number because
// <windows.h> and files.h both name these bits.
constexpr std::uint32_t SpecialEntryKinds = 0x2 | 0x4 | 0x10;

inline bool EntryKindWanted(std::uint32_t Attr, int Mask) {
  return (Attr & SpecialEntryKinds & ~static_cast<std::uint32_t>(Mask)) == 0;
}

}  // namespace fp
