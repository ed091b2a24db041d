#pragma once
// The attribute word of an entry already looked at, for the listing, which has the entry's
// own lstat (and, for a link, the stat of what it leads to) at hand and so need not ask again.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace fp {

// What GetFileAttributes(Path) answers when lstat(Path) gives Own and, for a link, stat(Path)
// gives *Target (nullptr: the link dangles or cannot be followed).
std::uint32_t AttributesOf(const std::filesystem::path& Path, const struct stat& Own,
                           const struct stat* Target);

}  // namespace fp
