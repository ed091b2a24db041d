#pragma once
// How holdtext shows a key or a path to the user, in list and in every message: one spelling
// that a terminal cannot reinterpret and that names exactly one byte string.

#include <filesystem>
#include <string>
#include <string_view>

#include "format/displayed.h"

// A path as shown: its bytes (as PathBytes) through Displayed, in double quotes.
std::string DisplayedPath(const std::filesystem::path& Path);
