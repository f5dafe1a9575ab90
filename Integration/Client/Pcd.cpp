/*
 * Looks up the PCD protocol through boot services and turns a failed lookup into null.
 */
#include "Protocol/Pcd.h"

#include "CheckContext.h"

EFI_PCD_PROTOCOL *LocatePcd(EFI_BOOT_SERVICES *BootServices) {
  VOID *pcd = nullptr;
  return EFI_ERROR(BootServices->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &pcd))
             ? nullptr
             : static_cast<EFI_PCD_PROTOCOL *>(pcd);
}
