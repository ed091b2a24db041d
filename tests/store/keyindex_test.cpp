// The key index: built on the first look-up for its column, kept up to date as rows move, and
// a key another row holds stays that row's.

#include "store/keyindex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(KeyIndex, FindsEachRowFollowsItsMovesAndKeepsAKeyWithTheRowThatHoldsIt) {
  std::vector<std::string> Keys = {"a", "b", "c"};
  int Built = 0;
  const auto KeyOf = [&](std::size_t R) {
    ++Built;
    return R == 1 ? nullptr : &Keys[R];  // row 1 null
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
  const std::string D = "d", C = "c";
  Index.Moved(&Keys[0], &D, 0);  // row 0 now "d"
  EXPECT_FALSE(Index.Find("a"));
  EXPECT_EQ(Index.Find("d"), 0u);
  Index.Moved(nullptr, &C, 3);  // a new row under a key row 2 holds
  EXPECT_EQ(Index.Find("c"), 2u);
  Index.Moved(&C, nullptr, 3);  // not row 3's: row 2 keeps it
  EXPECT_EQ(Index.Find("c"), 2u);
  Index.Clear();
  EXPECT_FALSE(Index.Column());
  EXPECT_FALSE(Index.Find("c"));
  Index.Moved(nullptr, &C, 5);  // no index: nothing kept
  EXPECT_FALSE(Index.Find("c"));
}

}  // namespace
