// The TSC frequency table: the stub published it before the driver started, so the
// driver must have taken its value from it and added no table of its own.
#include "Check.h"
#include "CheckContext.h"
#include "Guid/TscFrequency.h"
#include "Library/Memory.h"

VOID RunTscTableChecks(const CheckContext &Context, CheckGroup &Group) {
  if (Context.Stub == nullptr) {
    Group.Expect(FALSE, "the stub published its TSC table");
    return;
  }
  const EFI_SYSTEM_TABLE *st = Context.SystemTable;
  UINTN tables = 0;
  const VOID *table = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (!CompareGuid(&st->ConfigurationTable[i].VendorGuid, &gTscFrequencyTableGuid)) continue;
    ++tables;
    table = st->ConfigurationTable[i].VendorTable;
  }
  Group.ExpectEqual("one TSC frequency table in the system table", tables, 1);
  Group.Expect(table == Context.Stub->TscFrequencyTable ? TRUE : FALSE, "it is the stub's table, not a new one");
  Group.ExpectEqual("its frequency is still the stub's 2.4 GHz", *Context.Stub->TscFrequencyTable, 2400000000ULL);
}
