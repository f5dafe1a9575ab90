// The image entry and the two fixed sequences around the module entry.
#pragma once

#include "Uefi/Tables.h"

extern "C" {
EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunLibraryInitializers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunLibraryFinalizers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
