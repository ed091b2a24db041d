#include "tools/holdtext/display.h"

#include <vector>

#include "format/pathbytes.h"
#include "tools/holdtext/names.h"

namespace fp {

namespace {

bool IsHexDigit(char Digit) {
  return (Digit >= '0' && Digit <= '9') || (Digit >= 'A' && Digit <= 'F');
}

// Whether a backslash before Shown (what follows it, as shown) would read as part of an
// escape: \\, \xHH or \u{.
bool ReadsAsEscape(std::string_view Shown) {
  return Shown.starts_with('\\') || Shown.starts_with("u{") ||
         (Shown.size() >= 3 && Shown[0] == 'x' && IsHexDigit(Shown[1]) && IsHexDigit(Shown[2]));
}

// As Displayed, but with Separators a backslash is shown single where what follows cannot be
// read as part of an escape with it, and doubled elsewhere. Read back with the one rule (\\ a
// backslash, \xHH a byte, \u{H} a code point, a backslash before anything else itself), both
// forms name exactly one byte string.
std::string Show(std::string_view Bytes, bool Separators) {
  if (!Separators) return Displayed(Bytes);
  // The runs between backslashes, each as shown.
  std::vector<std::string> Runs;
  for (std::size_t Start = 0;;) {
    const std::size_t Slash = Bytes.find('\\', Start);
    Runs.push_back(Displayed(Bytes.substr(Start, Slash == Bytes.npos ? Slash : Slash - Start)));
    if (Slash == Bytes.npos) break;
    Start = Slash + 1;
  }
  std::string Out = Runs.front();
  for (std::size_t I = 1; I < Runs.size(); ++I) {
    // What follows the backslash before run I: that run, or the next backslash when it is
    // empty (nothing at the end).
    const std::string_view Next = !Runs[I].empty()      ? std::string_view(Runs[I])
                                  : I + 1 < Runs.size() ? std::string_view("\\")
                                                        : std::string_view();
    Out += ReadsAsEscape(Next) ? "\\\\" : "\\";
    Out += Runs[I];
  }
  return Out;
}

}  // namespace

std::string DisplayedKey(std::string_view Key) {
  return Show(Key, NameFormOf(Key) == TNameForm::Windows);
}

std::string DisplayedNative(std::string_view Text) {
  return Show(Text, std::filesystem::path::preferred_separator == '\\');
}

std::string DisplayedPath(const std::filesystem::path& Path) {
  return "\"" + DisplayedNative(PathBytes(Path)) + "\"";
}

}  // namespace fp
