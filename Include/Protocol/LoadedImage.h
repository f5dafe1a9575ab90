// EFI_LOADED_IMAGE_PROTOCOL, written from the UEFI specification.
#pragma once

#include "Uefi/Tables.h"

// Gives the loaded-image interface its binary layout, so that a pointer found under this GUID can
// be read field by field.
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = MakeGuid("5B1B31A1-9562-11D2-8E3F-00A0C969723B");

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
// LoadOptionsSize at 48 is padded to 8 bytes, so LoadOptions, ImageBase and ImageSize take 56 to
// 79.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000
