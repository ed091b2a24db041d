/*
 * Splits a name into views of the caller's characters, which must outlive the results, by
 * separators chosen from how the name starts.
 */
#include "tools/holdtext/names.h"

namespace fp {

TNameForm NameFormOf(std::string_view Name) {
  if (Name.starts_with('/')) return TNameForm::Linux;
  if (Name.starts_with("\\\\")) return TNameForm::Windows;
  // Bit 0x20 folds 'C' (0x43) to 'c' (0x63); an empty name gives 0, which fails the range test.
  const char Letter = static_cast<char>(Name.empty() ? 0 : Name[0] | 0x20);
  if (Name.size() >= 3 && Letter >= 'a' && Letter <= 'z' && Name[1] == ':' && Name[2] == '\\')
    return TNameForm::Windows;
  return TNameForm::Other;
}

std::string_view SeparatorsOf(std::string_view Name) {
  return NameFormOf(Name) == TNameForm::Linux ? "/" : "/\\";
}

std::vector<std::string_view> NameComponents(std::string_view Name) {
  const std::string_view Separators = SeparatorsOf(Name);
  std::vector<std::string_view> Parts;
  for (std::size_t Start = 0; Start <= Name.size();) {
    std::size_t End = Name.find_first_of(Separators, Start);
    if (End == std::string_view::npos) End = Name.size();
    if (End > Start) Parts.push_back(Name.substr(Start, End - Start));
    // After the last component this makes Start Name.size() + 1, which ends the loop.
    Start = End + 1;
  }
  return Parts;
}

std::string_view LastComponent(std::string_view Name) {
  const std::size_t Last = Name.find_last_of(SeparatorsOf(Name));
  // Last + 1 may equal Name.size(), which substr accepts.
  return Last == std::string_view::npos ? Name : Name.substr(Last + 1);
}

}  // namespace fp
