#pragma once
// How holdtext shows a key or a path to the user, in list and in every message: one spelling
// that a terminal cannot reinterpret and that names exactly one byte string.

#include <filesystem>
#include <string>
#include <string_view>

#include "format/displayed.h"

namespace fp {

// A key (or a record's name) as shown: as Displayed, except that in a Windows path
// (names.h), whose backslashes are its separators, a backslash stays single wherever that
// reads back as one: before anything that does not read as an escape (\\, \xHH, \u{) with
// it (Z:\HOME\ANN\NOTES.TXT as it is; C:\ then ESC as C:\\\x1B; C:\x41 as C:\\x41).
std::string DisplayedKey(std::string_view Key);

// Text from this system (a path, a platform's message) as shown: on Windows, whose paths are
// separated by backslashes, as DisplayedKey shows a Windows path; on Linux as Displayed.
std::string DisplayedNative(std::string_view Text);

// A path as shown: its bytes (as PathBytes) through DisplayedNative, in double quotes.
std::string DisplayedPath(const std::filesystem::path& Path);

}  // namespace fp
