// What one scan does with one listed match, for every kind of fact that decides it.

#include <gtest/gtest.h>

#include "watcher/ScanDecision.h"

namespace fp {

namespace {

// One set of facts and the step they must lead to. Facts is filled by position with a run of
// booleans, so two values in the wrong order still compile and quietly test something else.
struct TDecisionCase {
  const char* What;
  TEntryFacts Facts;
  TEntryStep Step;
};

// Many rows set several facts at once to fix which one wins. Being the archive's own other name
// comes before having been handed over, and that comes before a refusal. A refusal outranks the
// archive's back-off, the back-off outranks the lack of room, and the lack of room outranks being
// large. A new check in DecideEntry has to keep this order.
TEST(ScanDecision, EachListedMatchGetsTheStepItsFactsCallFor) {
  using R = TRemembered;
  using S = TEntryStep;
  // Facts: remembered, retry due, refusal, archive due, fits, large, own.
  const TDecisionCase Cases[] = {
      {"a new file is tested", {R::None, true, false, true, true, false}, S::Test},
      {"a new large file goes alone", {R::None, true, false, true, true, true}, S::Alone},
      {"stored, yet still here: not deleted",
       {R::Handed, true, false, true, true, false},
       S::NotDeleted},
      {"not deleted, whatever else holds",
       {R::Handed, false, true, false, false, true},
       S::NotDeleted},
      {"refused before and unchanged: waits",
       {R::Refused, true, false, true, true, false},
       S::Waits},
      {"held at its last test, due again: tested",
       {R::Held, true, false, true, true, false},
       S::Test},
      {"held before, now refused", {R::Held, true, true, true, true, false}, S::Refuse},
      {"held before, the archive backs off",
       {R::Held, true, false, false, true, false},
       S::ArchiveBacksOff},
      {"failed, retry not due", {R::Failed, false, false, true, true, false}, S::NotDue},
      {"failed, retry due: tested again", {R::Failed, true, false, true, true, false}, S::Test},
      {"failed, retry due, now refused", {R::Failed, true, true, true, true, false}, S::Refuse},
      {"a folder, link or read-only file", {R::None, true, true, true, true, false}, S::Refuse},
      {"refused even while the archive backs off",
       {R::None, true, true, false, false, false},
       S::Refuse},
      {"the archive backs off: nothing is tested",
       {R::None, true, false, false, true, false},
       S::ArchiveBacksOff},
      {"the archive's back-off comes before the room",
       {R::None, true, false, false, false, false},
       S::ArchiveBacksOff},
      {"no room for it", {R::None, true, false, true, false, false}, S::NoRoom},
      {"no room for a large one either", {R::None, true, false, true, false, true}, S::NoRoom},
      {"failed for want of room, due, room now",
       {R::Failed, true, false, true, true, true},
       S::Alone},
      {"another name of the archive is left alone",
       {R::None, true, false, true, true, false, true},
       S::LeaveOwn},
      {"the archive's other name, whatever else holds",
       {R::Handed, false, true, false, false, true, true},
       S::LeaveOwn},
      {"left alone before and still the archive: waits, however it changed",
       {R::Own, true, false, true, true, false, true},
       S::Waits},
      {"no longer the archive (it was replaced): tested afresh",
       {R::Own, true, false, true, true, false, false},
       S::Test},
  };
  // Each row is decided from its facts alone, so the rows may stand in any order, and a failing
  // one does not keep the rest from being checked.
  for (const TDecisionCase& Case : Cases)
    EXPECT_EQ(DecideEntry(Case.Facts), Case.Step) << Case.What;
}

}  // namespace

}  // namespace fp
