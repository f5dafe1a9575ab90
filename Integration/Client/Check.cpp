/*
 * Counts each check in its group and in file-wide totals that outlive the group objects.
 * ExpectEqual passes a match on to Expect but counts and prints a mismatch itself, to add both
 * values.
 */
#include "Check.h"

#include "Common/TestConsole.h"

namespace {

UINTN mTotalPassed = 0;
UINTN mTotalFailed = 0;

}  // namespace

BOOLEAN CheckGroup::Expect(BOOLEAN Ok, const char *What) {
  if (Ok) {
    ++mPassed;
    ++mTotalPassed;
    Line() << "pass " << mName << ": " << What;
  } else {
    ++mFailed;
    ++mTotalFailed;
    Line() << "FAIL " << mName << ": " << What;
  }
  return Ok;
}

BOOLEAN CheckGroup::ExpectEqual(const char *What, UINT64 Got, UINT64 Want) {
  if (Got == Want) return Expect(TRUE, What);
  ++mFailed;
  ++mTotalFailed;
  Line() << "FAIL " << mName << ": " << What << " (got " << Hex{Got} << ", want " << Hex{Want} << ")";
  return FALSE;
}

UINTN TotalPassed() { return mTotalPassed; }
UINTN TotalFailed() { return mTotalFailed; }
// No group's count changes, so the total can exceed the groups' sum.
VOID CountExtraFailure() { ++mTotalFailed; }
