// The key index: built on the first look-up for its column, kept up to date as rows move, and
// a key another row holds stays that row's. It reads each key from its row, so a row's key
// changes between Leaving and Holding.

#include "store/keyindex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fp {

namespace {

TEST(KeyIndex, FindsEachRowFollowsItsMovesAndKeepsAKeyWithTheRowThatHoldsIt) {
  std::vector<std::optional<std::string>> Keys = {"a", std::nullopt, "c"};  // row 1 null
  int Built = 0;
  const auto KeyOf = [&](std::size_t R) -> std::optional<std::string_view> {
    ++Built;
    if (!Keys[R]) return std::nullopt;
    return std::string_view(*Keys[R]);
  };
  TKeyIndex Index;
  EXPECT_FALSE(Index.Column());
  Index.On(0, Keys.size(), KeyOf);
  Index.On(0, Keys.size(), KeyOf);
  EXPECT_EQ(Built, 3) << "built once for its column";
  EXPECT_EQ(Index.Column(), 0u);
  EXPECT_EQ(Index.Find("a"), 0u);
  EXPECT_FALSE(Index.Find("b"));
  EXPECT_EQ(Index.Find("c"), 2u);
  Index.Leaving(0);
  Keys[0] = "d";  // row 0 now "d"
  Index.Holding(0);
  EXPECT_FALSE(Index.Find("a"));
  EXPECT_EQ(Index.Find("d"), 0u);
  Keys.push_back("c");  // a new row under a key row 2 holds
  Index.Holding(3);
  EXPECT_EQ(Index.Find("c"), 2u);
  Index.Leaving(3);  // not row 3's: row 2 keeps it
  Keys[3].reset();
  EXPECT_EQ(Index.Find("c"), 2u);
  Index.Clear();
  EXPECT_FALSE(Index.Column());
  EXPECT_FALSE(Index.Find("c"));
  Index.Holding(5);  // no index: nothing kept, and no row asked for
  EXPECT_FALSE(Index.Find("c"));
}

// Many rows, then every third one's key taken away and every fifth given a new one: each look
// afterwards finds exactly the rows that hold the key, however the slots were shifted.
TEST(KeyIndex, StaysExactThroughManyMovesAndGrowth) {
  std::vector<std::optional<std::string>> Keys;
  const auto KeyOf = [&](std::size_t R) -> std::optional<std::string_view> {
    if (!Keys[R]) return std::nullopt;
    return std::string_view(*Keys[R]);
  };
  for (int I = 0; I < 100; ++I) Keys.push_back("key" + std::to_string(I));
  TKeyIndex Index;
  Index.On(0, Keys.size(), KeyOf);
  for (int I = 100; I < 3000; ++I) {  // grows from here on
    Keys.push_back("key" + std::to_string(I));
    Index.Holding(Keys.size() - 1);
  }
  for (std::size_t R = 0; R < Keys.size(); ++R) {
    if (R % 3 == 0) {
      Index.Leaving(R);
      Keys[R].reset();
    } else if (R % 5 == 0) {
      Index.Leaving(R);
      Keys[R] = "new" + std::to_string(R);
      Index.Holding(R);
    }
  }
  for (std::size_t R = 0; R < Keys.size(); ++R) {
    const std::string Old = "key" + std::to_string(R), New = "new" + std::to_string(R);
    if (R % 3 == 0) {
      EXPECT_FALSE(Index.Find(Old)) << R;
    } else if (R % 5 == 0) {
      EXPECT_FALSE(Index.Find(Old)) << R;
      EXPECT_EQ(Index.Find(New), R);
    } else {
      EXPECT_EQ(Index.Find(Old), R);
    }
  }
}

}  // namespace

}  // namespace fp
