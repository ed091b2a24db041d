/*
 * Both makers answer false and create nothing at the path.
 */
#include "tests/platform/entries.h"

bool MakeFifo(const std::filesystem::path&) { return false; }
bool MakeSocket(const std::filesystem::path&) { return false; }
