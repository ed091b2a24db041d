#include "oserror.h"

#include <cstring>

std::string PosixErrorText(const std::string& What, const std::filesystem::path& Path, int Error) {
  std::string Text = What;
  if (!Path.empty()) Text += " \"" + Path.string() + "\"";
  return Text + ". " + std::strerror(Error);
}
