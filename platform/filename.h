#pragma once
// The file-system rule for names taken from elsewhere (an archive's keys). Any thread.

#include <filesystem>

// Whether Name, joined to a folder, names an entry directly inside that folder and nothing
// else: not empty, not "." or "..", no separator, no root. Windows adds its own rules, as it
// would otherwise reinterpret the name: no ':' (drive or alternate stream), no reserved
// device name (CON, NUL, COM1...), no trailing dot or space, none of < > " | ? * or control
// characters. The reader checks every name it takes from an archive with it.
bool IsPlainFileName(const std::filesystem::path& Name);
