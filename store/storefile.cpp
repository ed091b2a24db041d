/*
 * Passes store files through one process-wide wrapper when one is set, and zeroes a range by plain
 * writes.
 */
#include "store/storefile.h"

#include <algorithm>
#include <vector>

namespace fp {

namespace {

TStoreFileWrap& Wrapper() {
  static TStoreFileWrap Wrap;
  return Wrap;
}

}  // namespace

void WrapStoreFiles(TStoreFileWrap Wrap) { Wrapper() = std::move(Wrap); }

std::unique_ptr<TStoreFile> WrappedStoreFile(std::unique_ptr<TStoreFile> File) {
  // The wrapper is never called with a null file.
  if (!Wrapper() || !File) return File;
  return Wrapper()(std::move(File));
}

void TStoreFile::Zero(std::uint64_t Offset, std::uint64_t Size) {
  // In pieces of at most 1 MiB: memory stays bounded whatever the range.
  const std::vector<std::uint8_t> Zeros(
      static_cast<std::size_t>(std::min<std::uint64_t>(Size, std::uint64_t{1} << 20)));
  // 2.5 MiB goes out as 1, 1 and 0.5 MiB; if a write throws, the pieces before it stay zeroed.
  for (std::uint64_t Done = 0; Done < Size;) {
    const std::size_t Count =
        static_cast<std::size_t>(std::min<std::uint64_t>(Zeros.size(), Size - Done));
    WriteAt(Offset + Done, Zeros.data(), Count);
    Done += Count;
  }
}

}  // namespace fp
