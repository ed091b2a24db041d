#pragma once
// The room on a file system, and what the program always leaves free there.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace fp {

// The room on the file system that holds a folder, in bytes: free to this program, and in all;
// and, where the caller knows it, what stores already under way still have to write there
// (DiskSpaceOf leaves it 0).
struct TDiskSpace {
  std::uint64_t Free = 0;
  std::uint64_t Total = 0;
  std::uint64_t Promised = 0;
};
// Nothing when it cannot be told. Any thread.
std::optional<TDiskSpace> DiskSpaceOf(const std::filesystem::path& Folder);
// What the program always leaves free on a file system: the smaller of DiskReserveMax and
// DiskReservePercent of the whole, so that a small one (a 2 GiB one would otherwise have to
// keep half of itself free) still takes files at all.
constexpr std::uint64_t DiskReserveMax = 1ull << 30;
constexpr std::uint64_t DiskReservePercent = 5;
inline std::uint64_t DiskReserveOf(const TDiskSpace& Space) {
  return std::min(DiskReserveMax, Space.Total / 100 * DiskReservePercent);
}

}  // namespace fp
