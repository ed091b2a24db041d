#pragma once
// How holdtext reads a record's name: split by the separators of the system that collected
// it, which the name's own form tells, as the program keeps full paths.

#include <string_view>
#include <vector>

namespace fp {

enum class TNameForm { Linux, Windows, Other };

// "/..." is a Linux path; "X:\..." and "\\..." (a share, or a path behind a Win32 "\\?\"
// prefix) a Windows path. Names of any other form come only from archives made by hand.
TNameForm NameFormOf(std::string_view Name);

// What separates Name's components: '/' in a Linux name, where '\' is a character like any
// other; '\' and '/' in a Windows name, as Windows takes both; both in a name of another form,
// so that no system reads one of its components as a path.
std::string_view SeparatorsOf(std::string_view Name);

// The components of Name between its separators; empty ones (a root, a doubled or a trailing
// separator) are left out.
std::vector<std::string_view> NameComponents(std::string_view Name);

// What follows Name's last separator (all of it when it has none; empty when it ends in one).
std::string_view LastComponent(std::string_view Name);

}  // namespace fp
