#pragma once
// Turns errno into the platform's errors, naming the path concerned.

#include <filesystem>
#include <string>

// "<What> "<Path>". <strerror(Error)>"
std::string PosixErrorText(const std::string& What, const std::filesystem::path& Path, int Error);
