#include "tools/holdtext/display.h"

#include "format/pathbytes.h"

std::string DisplayedPath(const std::filesystem::path& Path) {
  return "\"" + Displayed(PathBytes(Path)) + "\"";
}
