// The folder watcher: the worker thread and the release test.

#include "TextFileProcessu.h"

#include <cstdint>
#include <string>

#include "files.h"

// ---------------------------------------------------------------------------------------------
// The release test

bool IsFileInUse(const std::filesystem::path& FileName) {
  // One letter per attribute the file has, always in the order A, C, D, H, R, S; at most six.
  std::string AttrLetters;
  // The bits behind the letters, kept to see whether the reset and restore would change
  // anything at all.
  std::uint32_t LastAttributes = INVALID_FILE_ATTRIBUTES;

  auto HasLetter = [&AttrLetters](char Letter) {
    const char Upper =
        Letter >= 'a' && Letter <= 'z' ? static_cast<char>(Letter - 'a' + 'A') : Letter;
    return AttrLetters.find(Upper) != std::string::npos;
  };

  auto CheckAttributes = [&](const std::filesystem::path& Path, char Letter) {
    const std::uint32_t Attributes = GetFileAttributes(Path);
    LastAttributes = Attributes;
    AttrLetters.clear();
    // Normal stands alone; the failure value has every bit set, so it lands here too.
    if (Attributes & FILE_ATTRIBUTE_NORMAL) return false;
    if (Attributes & FILE_ATTRIBUTE_ARCHIVE) AttrLetters += 'A';
    if (Attributes & FILE_ATTRIBUTE_COMPRESSED) AttrLetters += 'C';
    if (Attributes & FILE_ATTRIBUTE_DIRECTORY) AttrLetters += 'D';
    if (Attributes & FILE_ATTRIBUTE_HIDDEN) AttrLetters += 'H';
    if (Attributes & FILE_ATTRIBUTE_READONLY) AttrLetters += 'R';
    if (Attributes & FILE_ATTRIBUTE_SYSTEM) AttrLetters += 'S';
    return HasLetter(Letter);
  };

  auto RestoreAttributes = [&](const std::filesystem::path& Path) {
    // Read-only is never given back. Compressed and directory cannot be set this way; they are
    // passed all the same and have no effect.
    std::uint32_t Attributes = 0;
    if (HasLetter('A')) Attributes += FILE_ATTRIBUTE_ARCHIVE;
    if (HasLetter('C')) Attributes += FILE_ATTRIBUTE_COMPRESSED;
    if (HasLetter('D')) Attributes += FILE_ATTRIBUTE_DIRECTORY;
    if (HasLetter('H')) Attributes += FILE_ATTRIBUTE_HIDDEN;
    if (HasLetter('S')) Attributes += FILE_ATTRIBUTE_SYSTEM;
    SetFileAttributes(Path, Attributes);  // the result is ignored
  };

  if (CheckAttributes(FileName, 'R')) return FileExists(FileName);

  // Resetting to normal and writing back archive, hidden and system clears every other mark.
  // Where the file has no such mark (almost always) the two writes would change nothing, so
  // they are left out: the worker calls this back to back while a writer holds the file, and
  // each write costs a metadata update and briefly shows the file without its marks.
  constexpr std::uint32_t Restored = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED |
                                     FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM;
  const bool Unchanged =
      LastAttributes == FILE_ATTRIBUTE_NORMAL || (LastAttributes & ~Restored) == 0;
  if (!Unchanged) {
    SetFileAttributes(FileName, FILE_ATTRIBUTE_NORMAL);  // the result is ignored
    RestoreAttributes(FileName);
  }

  // Exclusive: fails while any other program has the file open, for reading or for writing.
  auto File = TExclusiveFile::TryOpen(FileName);
  const bool InUse = File == nullptr;
  File.reset();  // released before answering, so that the caller can open it at once
  return InUse;
}
