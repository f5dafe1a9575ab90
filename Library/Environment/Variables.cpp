/*
 * Reads a variable with two GetVariable calls, one for the size and one for the data, into a pool
 * buffer that the caller must free.
 */
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

extern "C" VOID *ReadVariableWithSize(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINTN *Size) {
  *Size = 0;
  UINTN dataSize = 0;
  EFI_STATUS status = mRuntimeServices->GetVariable(Name, VendorGuid, nullptr, &dataSize, nullptr);
  // With a size of 0, a variable that has data answers EFI_BUFFER_TOO_SMALL and sets dataSize to
  // the length needed.
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;

  VOID *buffer = AllocateZeroedPool(EfiBootServicesData, dataSize);
  if (buffer == nullptr) return nullptr;

  status = mRuntimeServices->GetVariable(Name, VendorGuid, nullptr, &dataSize, buffer);
  if (EFI_ERROR(status)) {
    (VOID) mBootServices->FreePool(buffer);
    return nullptr;
  }
  *Size = dataSize;
  return buffer;
}
