// A test image that reaches where the platform handed it nothing, next to what it was
// handed: it reads just past the platform information block (mCase 0), or a pool block
// it has written and freed (mCase 1); or its debug mask member writes the word after
// the one the caller passed (mCase 2). Each access must fault.
#include "Protocol/DebugMask.h"
#include "Protocol/PlatformInfo.h"
#include "Uefi/Tables.h"

extern "C" {

// The block's size with the one connector the test's platform has.
constexpr UINTN kInfoBlockBytes = DISPLAY_CONNECTOR_TABLE_OFFSET + 12;
__attribute__((used)) UINT64 mCase = 0;
// Where the stray read went, for the test to compare with the fault.
__attribute__((used)) UINT64 mStrayAddress = 0;

EFI_STATUS EFIAPI GetMaskWritingTwoWords(DEBUG_MASK_PROTOCOL *, UINTN *CurrentDebugMask) {
  if (CurrentDebugMask == nullptr) return EFI_INVALID_PARAMETER;
  mStrayAddress = reinterpret_cast<UINT64>(CurrentDebugMask + 1);
  static_cast<volatile UINTN *>(CurrentDebugMask)[0] = 0;
  static_cast<volatile UINTN *>(CurrentDebugMask)[1] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMask(DEBUG_MASK_PROTOCOL *, UINTN) { return EFI_SUCCESS; }

DEBUG_MASK_PROTOCOL mMask = {DEBUG_MASK_PROTOCOL_REVISION, GetMaskWritingTwoWords, SetMask};

EFI_STATUS EFIAPI ReadPastHandedOutEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  if (mCase == 2) {
    EFI_HANDLE handle = ImageHandle;
    return bs->InstallProtocolInterface(&handle, &gDebugMaskProtocolGuid, EFI_NATIVE_INTERFACE, &mMask);
  }
  if (mCase == 0) {
    PLATFORM_INFO_PROTOCOL *info = nullptr;
    EFI_STATUS status = bs->LocateProtocol(&gPlatformInfoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&info));
    if (status != EFI_SUCCESS) return status;
    auto *block = static_cast<volatile UINT8 *>(info->GetInfoBlock(info, DISPLAY_INFO_SIGNATURE));
    if (block == nullptr) return EFI_NOT_FOUND;
    mStrayAddress = reinterpret_cast<UINT64>(block + kInfoBlockBytes);
    // The last byte is the platform's to read; the next one is nobody's.
    return static_cast<EFI_STATUS>(block[kInfoBlockBytes - 1] + block[kInfoBlockBytes]);
  }
  VOID *buffer = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, 16, &buffer);
  if (status != EFI_SUCCESS) return status;
  *static_cast<volatile UINT64 *>(buffer) = 1;
  bs->FreePool(buffer);
  mStrayAddress = reinterpret_cast<UINT64>(buffer);
  return static_cast<EFI_STATUS>(*static_cast<volatile UINT64 *>(buffer));
}

}  // extern "C"
