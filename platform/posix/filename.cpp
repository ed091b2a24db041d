/*
 * Checks names by their text alone, and folders by asking the file system.
 */
#include "platform/filename.h"

#include <sys/stat.h>

#include "platform/posix/syscalls.h"

namespace fp {

bool IsPlainFileName(const std::filesystem::path& Name) {
  const std::string& Text = Name.native();
  // The explicit length 2 keeps the zero byte in the set.
  return !Text.empty() && Text != "." && Text != ".." &&
         Text.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

std::filesystem::path FileNameCollation(const std::filesystem::path& Name) { return Name; }

bool IsPlainFolder(const std::filesystem::path& Folder) {
  struct stat Info;
  // A symbolic link to a folder gives false.
  return Sys::LinkStat(Folder, Info) == 0 && S_ISDIR(Info.st_mode);
}

}  // namespace fp
