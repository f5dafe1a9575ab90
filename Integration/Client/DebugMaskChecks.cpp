// The debug mask protocol as another component sees it on the driver's image handle.
// The client sets EFIDebug before the driver starts, with a value whose low half
// differs from the default 0x8000004F and from the stub's fallback HOB (0x46), so the
// mask shows that the driver read the variable and took its low 32 bits.
#include "Check.h"
#include "CheckContext.h"
#include "Protocol/DebugMask.h"

namespace {

constexpr CHAR16 kVariableName[] = u"EFIDebug";
constexpr UINT32 kVolatileBootAndRuntime = 0x00000002 | 0x00000004;
constexpr UINT64 kVariableValue = 0x0000000100000042ULL;
constexpr UINTN kExpectedMask = 0x42;

EFI_STATUS mSetVariableStatus = EFI_NOT_STARTED;

}  // namespace

VOID PrepareDebugMaskChecks(const CheckContext &Context) {
  UINT64 value = kVariableValue;
  mSetVariableStatus = Context.SystemTable->RuntimeServices->SetVariable(kVariableName, &gEfiDebugVariableGuid,
                                                                         kVolatileBootAndRuntime, sizeof value, &value);
}

VOID RunDebugMaskChecks(const CheckContext &Context, CheckGroup &Group) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  Group.ExpectEqual("EFIDebug set to 0x100000042 before the driver starts", mSetVariableStatus, EFI_SUCCESS);

  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &gDebugMaskProtocolGuid, nullptr, &count, &handles);
  const BOOLEAN onImage = (!EFI_ERROR(status) && count == 1 && handles[0] == Context.DriverImage) ? TRUE : FALSE;
  if (!EFI_ERROR(status)) bs->FreePool(handles);
  Group.Expect(onImage, "one handle carries the debug mask protocol: the driver's image handle");

  DEBUG_MASK_PROTOCOL *mask = nullptr;
  status = Context.DriverImage == nullptr
               ? EFI_NOT_FOUND
               : bs->HandleProtocol(Context.DriverImage, &gDebugMaskProtocolGuid, reinterpret_cast<VOID **>(&mask));
  if (!Group.ExpectEqual("HandleProtocol(driver image, debug mask)", status, EFI_SUCCESS)) return;
  Group.ExpectEqual("revision", mask->Revision, DEBUG_MASK_PROTOCOL_REVISION);

  UINTN current = 0;
  status = mask->GetDebugMask(mask, &current);
  Group.ExpectEqual("GetDebugMask", status, EFI_SUCCESS);
  Group.ExpectEqual("the mask is the variable's low 32 bits", current, kExpectedMask);
  Group.ExpectEqual("GetDebugMask with no place for the mask", mask->GetDebugMask(mask, nullptr),
                    EFI_INVALID_PARAMETER);

  // A new mask keeps only its low 32 bits; the old one is put back afterwards.
  Group.ExpectEqual("SetDebugMask(0x100000002)", mask->SetDebugMask(mask, 0x100000002ULL), EFI_SUCCESS);
  current = 0;
  mask->GetDebugMask(mask, &current);
  Group.ExpectEqual("GetDebugMask answers the new mask's low half", current, 0x2);
  mask->SetDebugMask(mask, kExpectedMask);
}
