/*
 * Keeps one process-wide wrapper, made on first use; without one, or for a null file,
 * WrappedStoreFile returns its argument.
 */
#include "store/storefile.h"

namespace {

TStoreFileWrap& Wrapper() {
  static TStoreFileWrap Wrap;
  return Wrap;
}

}  // namespace

void WrapStoreFiles(TStoreFileWrap Wrap) { Wrapper() = std::move(Wrap); }

std::unique_ptr<TStoreFile> WrappedStoreFile(std::unique_ptr<TStoreFile> File) {
  if (!Wrapper() || !File) return File;
  return Wrapper()(std::move(File));
}
