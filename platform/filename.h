#pragma once
// The file-system rule for names taken from elsewhere (an archive's keys). Any thread.

#include <filesystem>

namespace fp {

// Whether Name, joined to a folder, names an entry directly inside that folder and nothing
// else: not empty, not "." or "..", no separator, no root. Windows adds its own rules, as it
// would otherwise reinterpret the name: no ':' (drive or alternate stream), no reserved
// device name (CON, NUL, COM1...), no trailing dot or space, none of < > " | ? * or control
// characters. The reader checks every name it takes from an archive with it.
bool IsPlainFileName(const std::filesystem::path& Name);

// Name as the file system tells names apart: two names with equal results are one entry.
// Linux: the bytes as they are. Windows: upper-cased as NTFS compares, letters beyond ASCII
// included (note.txt, NOTE.txt and Note.TXT are one file there). Works on relative paths too.
std::filesystem::path FileNameCollation(const std::filesystem::path& Name);

// Whether Folder is a folder itself, and not a link, junction or other reparse point that
// leads to one elsewhere: a file written beneath such an entry would land outside the folder
// it was meant for. Linux: lstat says a directory. Windows: the entry is a directory and no
// reparse point, and the folder, opened, is where its parent's final path and its own name
// say (so that whatever shows a link as a plain folder, as an older Wine does with a Linux
// link, is refused all the same). False also when it cannot be looked at.
bool IsPlainFolder(const std::filesystem::path& Folder);

}  // namespace fp
