#include "storage.h"

#include <cstdio>
#include <random>
#include <string>

#include "storage_backend.h"

std::filesystem::path TemporaryNameFor(const std::filesystem::path& Target,
                                       const std::string& ShortPrefix) {
  // Random rather than a process id, so two programs writing beside each other never meet;
  // the ".tmp" ending keeps the name out of every "*.txt" listing, short names included.
  static thread_local std::mt19937 Generator{std::random_device{}()};
  char Suffix[16];
  std::snprintf(Suffix, sizeof Suffix, ".%08x.tmp", static_cast<unsigned>(Generator()));
  if (!ShortPrefix.empty()) return Target.parent_path() / (ShortPrefix + std::string(Suffix + 1));
  std::filesystem::path Name = Target;
  Name += Suffix;
  return Name;
}
