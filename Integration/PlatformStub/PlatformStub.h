// PlatformStubDxe: what a real AMD platform's firmware would have ready before the
// display driver loads and U-Boot's UEFI does not provide. Each piece installs itself
// and says how it went; the entry runs them in a fixed order.
#pragma once

#include "Common/PlatformStubInfo.h"
#include "Uefi/Tables.h"

extern EFI_BOOT_SERVICES *mStubBootServices;

EFI_STATUS InstallStubPciIo(PLATFORM_STUB_INFO_PROTOCOL *Info);
EFI_STATUS InstallStubPlatformInfo(PLATFORM_STUB_INFO_PROTOCOL *Info);
EFI_STATUS InstallStubPcd(PLATFORM_STUB_INFO_PROTOCOL *Info);
EFI_STATUS InstallStubHobList(PLATFORM_STUB_INFO_PROTOCOL *Info);
EFI_STATUS InstallStubTscTable(PLATFORM_STUB_INFO_PROTOCOL *Info);
EFI_STATUS InstallStubFlashMap(PLATFORM_STUB_INFO_PROTOCOL *Info);
EFI_STATUS InstallStubFlashCatalogue(PLATFORM_STUB_INFO_PROTOCOL *Info);
