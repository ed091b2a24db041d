// The reports that wait for the next dialog or message box: every one is kept until shown, and
// a box that lists some says that the others follow.

#include "platform/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fp {

namespace {

using TTexts = std::vector<std::string>;

// Each row runs on its own list. Repeats fold while they wait, so the count is of distinct texts:
// "x", "y", "x", "y" gives 2, in order of first arrival.
TEST(PendingReportsTest, EveryReportWaitsOldestFirstOnceEachUntilTaken) {
  struct TCase {
    const char* Name;
    TTexts Added;
    TTexts Taken;
  };
  TTexts Ten;
  for (int I = 1; I <= 10; ++I) Ten.push_back("Cannot open file " + std::to_string(I) + ".txt");
  const std::vector<TCase> Cases = {
      {"none", {}, {}},
      {"one", {"Cannot open file x"}, {"Cannot open file x"}},
      {"a repeat while waiting", {"x", "y", "x", "y"}, {"x", "y"}},
      {"ten, none left out", Ten, Ten},
  };
  for (const auto& Case : Cases) {
    TPendingReports Pending;
    for (const auto& Text : Case.Added) Pending.Add(Text);
    // Emptiness and count are read before the first Take, which clears the list.
    EXPECT_EQ(Pending.Empty(), Case.Added.empty()) << Case.Name;
    EXPECT_EQ(Pending.Count(), Case.Taken.size()) << Case.Name;
    EXPECT_EQ(Pending.Take(), Case.Taken) << Case.Name;
    EXPECT_TRUE(Pending.Empty()) << Case.Name;
    EXPECT_EQ(Pending.Take(), TTexts{}) << Case.Name << ": taken twice";
  }
}

// Of seven reports, Take(5) removes the oldest five and leaves "6" and "7". The repeated "1" then
// joins at the back, while "6" keeps its place. The second Take(5) finds only three and returns
// those.
TEST(PendingReportsTest, APartTakenLeavesTheRestForTheNextAndAReportShownComesBackWhenRepeated) {
  TPendingReports Pending;
  for (const char* Text : {"1", "2", "3", "4", "5", "6", "7"}) Pending.Add(Text);
  EXPECT_EQ(Pending.Take(5), (TTexts{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(Pending.Count(), 2u);
  Pending.Add("1");  // shown already: it is a new report now
  Pending.Add("6");  // still waiting: nothing new
  EXPECT_EQ(Pending.Take(5), (TTexts{"6", "7", "1"}));
  EXPECT_TRUE(Pending.Empty());
}

TEST(PendingReportsTest, BeyondTheBoundReportsAreCountedOnlyAndTheCountIsTakenOnce) {
  TPendingReports Pending;
  // The texts must differ, since a repeat would fold into its waiting twin and never reach the
  // bound. Three beyond MaxWaiting makes three dropped.
  for (std::size_t I = 0; I < TPendingReports::MaxWaiting + 3; ++I) Pending.Add(std::to_string(I));
  EXPECT_EQ(Pending.Count(), TPendingReports::MaxWaiting);
  EXPECT_EQ(Pending.TakeDropped(), 3u);
  EXPECT_EQ(Pending.TakeDropped(), 0u);
  // The oldest report is still in front, so reaching the bound did not push out what was already
  // waiting.
  EXPECT_EQ(Pending.Take().front(), "0");
}

TEST(ReportBoxTextTest, ABoxListsItsReportsAndSaysHowManyFollow) {
  struct TCase {
    TTexts Reports;
    // Both counts are filled by position in the rows below: first the reports still waiting, then
    // those only counted.
    std::size_t Following, Dropped;
    const char* Text;
  };
  // Reports are parted by a blank line, and so is the closing notice. The rows with 1 and 5
  // following cover the singular and plural wording.
  const std::vector<TCase> Cases = {
      {{"x"}, 0, 0, "x"},
      {{"x", "y"}, 0, 0, "x\n\ny"},
      {{"1", "2"}, 1, 0, "1\n\n2\n\n1 more report follows when this one is closed."},
      {{"1"}, 5, 0, "1\n\n5 more reports follow when this one is closed."},
      {{"1"}, 0, 2, "1\n\n2 more came while too many waited; they are on standard error only."},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(ReportBoxText(Case.Reports, Case.Following, Case.Dropped), Case.Text)
        << Case.Following << " following, " << Case.Dropped << " dropped";
}

}  // namespace

}  // namespace fp
