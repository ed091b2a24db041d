#pragma once
// Entries of kinds the platform may not have: made by the tests' own backend files.

#include <filesystem>

namespace fp {

// A named pipe (FIFO) or a bound Unix socket at Path; false where the platform has none.
bool MakeFifo(const std::filesystem::path& Path);
bool MakeSocket(const std::filesystem::path& Path);

}  // namespace fp
