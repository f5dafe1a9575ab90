// The S3 boot script state record: no module had created it, so the driver must have
// taken a page below 4 GiB, zeroed the record and published its address in the PCD.
// Outside SMM there is no SMM copy. The ready-to-lock path follows on that record.
#include "BootScriptLockChecks.h"
#include "Check.h"
#include "CheckContext.h"
#include "Guid/BootScript.h"
#include "Protocol/Pcd.h"

namespace {

constexpr UINT64 kFourGiB = 0x100000000ULL;
constexpr UINT64 kPageMask = 0xFFF;

}  // namespace

VOID RunBootScriptChecks(const CheckContext &Context, CheckGroup &Group) {
  EFI_PCD_PROTOCOL *pcd = LocatePcd(Context.BootServices);
  if (pcd == nullptr) {
    Group.Expect(FALSE, "the platform's PCD protocol is present");
    return;
  }
  const UINT64 record = pcd->Get64(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS);
  if (!Group.Expect(record != 0 ? TRUE : FALSE, "PcdBootScriptStateAddress is set after start-up")) return;
  Group.Expect((record < kFourGiB && (record & kPageMask) == 0) ? TRUE : FALSE, "the record starts a page below 4 GiB");
  const auto *state = reinterpret_cast<const UINT8 *>(record);
  BOOLEAN zero = TRUE;
  for (UINTN i = 0; i < sizeof(BOOT_SCRIPT_TABLE_STATE); ++i) {
    if (state[i] != 0) zero = FALSE;
  }
  Group.Expect(zero, "its 24 bytes are zero: no table yet, not locked");
  EFI_MEMORY_TYPE type = EfiMaxMemoryType;
  Group.Expect(MemoryTypeAt(Context.BootServices, record, &type) ? TRUE : FALSE, "the memory map holds the record");
  Group.ExpectEqual("the record's page is reserved memory", type, EfiReservedMemoryType);
  Group.ExpectEqual("PcdBootScriptSmmStateAddress stays 0 outside SMM",
                    pcd->Get64(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS), 0);
  if (zero) CheckBootScriptReadyToLock(Context, Group, reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(record));
}
