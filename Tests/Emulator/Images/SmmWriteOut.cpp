// A test image for SMM: at the SMM end of boot, after SMM ready-to-lock, it writes to
// its SMM pool (allowed) and to boot-services pool it took at entry (not allowed).
#include "Guid/EventGroup.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSystemTable.h"
#include "Uefi/Tables.h"

extern "C" {

// Where each write went, for the test to compare with what was flagged.
__attribute__((used)) UINT64 mOutside = 0;
__attribute__((used)) UINT64 mInside = 0;
VOID *mRegistration = nullptr;

EFI_STATUS EFIAPI SmmWriteOutAtBootEnd(const EFI_GUID *, VOID *, EFI_HANDLE) {
  *reinterpret_cast<volatile UINT32 *>(mInside) = 1;
  *reinterpret_cast<volatile UINT32 *>(mOutside) = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmWriteOutEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  VOID *base = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &base);
  if (status != EFI_SUCCESS) return status;
  auto *smmBase = static_cast<EFI_SMM_BASE2_PROTOCOL *>(base);
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  status = smmBase->GetSmstLocation(smmBase, &smst);
  if (status != EFI_SUCCESS) return status;
  VOID *inside = nullptr, *outside = nullptr;
  if (smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &inside) != EFI_SUCCESS ||
      bs->AllocatePool(EfiRuntimeServicesData, 16, &outside) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  mInside = reinterpret_cast<UINT64>(inside);
  mOutside = reinterpret_cast<UINT64>(outside);
  return smst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, SmmWriteOutAtBootEnd, &mRegistration);
}

}  // extern "C"
