// Global service pointers, recorded by the first start-up step and never changed.
#pragma once

#include "Uefi/Tables.h"

extern "C" {
extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;
}
