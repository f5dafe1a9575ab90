// A test image that reads past the end of a pool buffer the platform gave it, by
// more than a page, into memory nobody handed it.
#include "Uefi/Tables.h"

extern "C" {

constexpr UINTN kBufferSize = 0x40000;
// Where the stray read went, for the test to compare with the fault.
__attribute__((used)) UINT64 mStrayAddress = 0;

EFI_STATUS EFIAPI ReadPastEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *buffer = nullptr;
  EFI_STATUS status = SystemTable->BootServices->AllocatePool(EfiBootServicesData, kBufferSize, &buffer);
  if (status != EFI_SUCCESS) return status;
  mStrayAddress = reinterpret_cast<UINT64>(buffer) + kBufferSize + 0x2000;
  return static_cast<EFI_STATUS>(*reinterpret_cast<volatile UINT64 *>(mStrayAddress) & 1);
}

}  // extern "C"
