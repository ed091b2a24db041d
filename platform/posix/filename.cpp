/*
 * Accepts only a single path component as a name; collation leaves names unchanged.
 */
#include "platform/filename.h"

bool IsPlainFileName(const std::filesystem::path& Name) {
  const std::string& Text = Name.native();
  // The length 2 keeps the zero byte in the searched set.
  return !Text.empty() && Text != "." && Text != ".." &&
         Text.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

std::filesystem::path FileNameCollation(const std::filesystem::path& Name) { return Name; }
