/*
 * Pool allocation that reports failure as null instead of a status; the caller owns the buffer and
 * returns it with FreePool.
 */
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

extern "C" {

// The contents are undefined until the caller fills them.
VOID *AllocateBootPool(UINTN Size) {
  VOID *buffer = nullptr;
  if (EFI_ERROR(mBootServices->AllocatePool(EfiBootServicesData, Size, &buffer))) return nullptr;
  return buffer;
}

VOID *AllocateZeroedPool(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  VOID *buffer = nullptr;
  if (EFI_ERROR(mBootServices->AllocatePool(PoolType, Size, &buffer))) return nullptr;
  if (buffer != nullptr && Size != 0) ZeroMem(buffer, Size);
  return buffer;
}

}  // extern "C"
