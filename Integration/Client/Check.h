// Checks as the client reports them: one line per check, "pass" or "FAIL", with the
// group it belongs to, and running totals for the closing line.
#pragma once

#include "Uefi/Tables.h"

class CheckGroup {
 public:
  explicit CheckGroup(const char *Name) : mName(Name) {}

  const char *Name() const { return mName; }
  UINTN Passed() const { return mPassed; }
  UINTN Failed() const { return mFailed; }

  BOOLEAN Expect(BOOLEAN Ok, const char *What);
  // On failure the line shows both values.
  BOOLEAN ExpectEqual(const char *What, UINT64 Got, UINT64 Want);

 private:
  const char *mName;
  UINTN mPassed = 0;
  UINTN mFailed = 0;
};

// Totals over every group so far; the crash report reads them too.
UINTN TotalPassed();
UINTN TotalFailed();
// A failure that belongs to no check line, such as a crash.
VOID CountExtraFailure();
