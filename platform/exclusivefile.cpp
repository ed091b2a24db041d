// The parts of the exclusive open that do not depend on the operating system.

#include "platform/files.h"

namespace fp {

std::unique_ptr<TExclusiveFile> TExclusiveFile::TryOpen(const std::filesystem::path& Path) {
  return Hold(Path, false);
}

std::unique_ptr<TExclusiveFile> TExclusiveFile::TryOpen(const std::filesystem::path& Path,
                                                        const TSearchRec& Listed) {
  return HoldListed(Path, Listed, false);
}

std::unique_ptr<TExclusiveFile> TExclusiveFile::Open(const std::filesystem::path& Path) {
  return Hold(Path, true);
}

std::unique_ptr<TExclusiveFile> TExclusiveFile::Open(const std::filesystem::path& Path,
                                                     const TSearchRec& Listed) {
  return HoldListed(Path, Listed, true);
}

}  // namespace fp
