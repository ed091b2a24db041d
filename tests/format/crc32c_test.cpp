// The archive's checksum.

#include "format/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fp {

namespace {

// Holds Crc32c and Crc32cByTable to published values, then to each other on random data cut in
// two. The table's sum over the uncut buffer is the reference: Crc32c must reach it by continuing
// from the first piece's sum, and Crc32cCombine by joining two sums each started from 0.
TEST(Crc32c, MatchesTheCastagnoliCheckValues) {
  // "123456789" is the catalogued check value; the 32-byte ones are from RFC 3720, B.4.
  std::string Ascending, Descending;
  for (int I = 0; I < 32; ++I) {
    Ascending.push_back(static_cast<char>(I));
    Descending.push_back(static_cast<char>(31 - I));
  }
  const std::vector<std::pair<std::string, std::uint32_t>> Cases = {
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xFF'), 0x62A8AB43},
      {Ascending, 0x46DD794E},
      {Descending, 0x113FDB5C},
      {"", 0},
  };
  for (const auto& [Text, Expected] : Cases) {
    SCOPED_TRACE(::testing::PrintToString(Text));
    EXPECT_EQ(Crc32c(0, Text.data(), Text.size()), Expected);
    EXPECT_EQ(Crc32cByTable(0, Text.data(), Text.size()), Expected);
  }
}

TEST(Crc32c, HardwareAndTableAgreeWhateverThePieces) {
  std::mt19937 Random(7);
  std::vector<std::uint8_t> Data(70000);
  for (auto& Byte : Data) Byte = static_cast<std::uint8_t>(Random());
  for (const std::size_t Size : {1u, 7u, 8u, 9u, 63u, 255u, 256u, 257u, 319u, 4096u, 70000u}) {
    const std::uint32_t Whole = Crc32cByTable(0, Data.data(), Size);
    // Sizes start at 1, so Size - 1 cannot wrap. Size 1 gives splits 0, 1, 0 and 0, and split 1
    // leaves an empty second piece.
    for (const std::size_t Split : {std::size_t{0}, std::size_t{1}, Size / 3, Size - 1}) {
      SCOPED_TRACE("size " + std::to_string(Size) + ", split at " + std::to_string(Split));
      const std::uint32_t First = Crc32c(0, Data.data(), Split);
      EXPECT_EQ(Crc32c(First, Data.data() + Split, Size - Split), Whole);
      // Combined without reading the bytes again, as a rewrite carries a stretch over.
      const std::uint32_t Second = Crc32c(0, Data.data() + Split, Size - Split);
      EXPECT_EQ(Crc32cCombine(First, Second, Size - Split), Whole);
      // Whole already contains First carried over the second piece, so the First in Elsewhere ^
      // First cancels, leaving the second piece's sum as if started from Elsewhere.
      const std::uint32_t Elsewhere = 0x12345678;
      EXPECT_EQ(Crc32cCombine(Elsewhere ^ First, Whole, Size - Split),
                Crc32c(Elsewhere, Data.data() + Split, Size - Split));
    }
  }
}

}  // namespace

}  // namespace fp
