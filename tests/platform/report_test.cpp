// The folding of reports that wait for the next message box.

#include "platform/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TFoldCase {
  const char* Name;
  std::vector<std::string> Added;
  // The exact text the first Take must return, reports separated by a blank line.
  std::string Box;
};

TEST(PendingReportsTest, TheNextBoxListsWhatWaitsOldestFirstOnceEachAndCountsTheRest) {
  // Five reports fill a box with no count line; eight list five and leave 8 - 5 = 3 to the closing
  // line.
  const std::vector<TFoldCase> Cases = {
      {"none", {}, ""},
      {"one", {"Cannot open file x"}, "Cannot open file x"},
      {"two",
       {"Cannot open file x", "Cannot open file y"},
       "Cannot open file x\n\nCannot open file y"},
      {"a repeat while waiting", {"x", "y", "x", "y"}, "x\n\ny"},
      {"as many as one box lists", {"1", "2", "3", "4", "5"}, "1\n\n2\n\n3\n\n4\n\n5"},
      {"more than one box lists",
       {"1", "2", "3", "4", "5", "6", "7", "8"},
       "1\n\n2\n\n3\n\n4\n\n5\n\nand 3 more."},
  };
  for (const auto& Case : Cases) {
    TPendingReports Pending;
    for (const auto& Text : Case.Added) Pending.Add(Text);
    EXPECT_EQ(Pending.Empty(), Case.Added.empty()) << Case.Name;
    EXPECT_EQ(Pending.Take(), Case.Box) << Case.Name;
    // Take also empties the queue, so the second call below has nothing to fold.
    EXPECT_TRUE(Pending.Empty()) << Case.Name;
    EXPECT_EQ(Pending.Take(), "") << Case.Name << ": taken twice";
  }
}

// Repeats are dropped only among waiting reports: Take has to forget its texts too, or the second
// "x" would vanish.
TEST(PendingReportsTest, AReportShownAlreadyIsListedAgainWhenItComesBack) {
  TPendingReports Pending;
  Pending.Add("x");
  ASSERT_EQ(Pending.Take(), "x");
  Pending.Add("x");
  EXPECT_EQ(Pending.Take(), "x");
}

}  // namespace
