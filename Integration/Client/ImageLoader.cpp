/*
 * Builds a complete device path in pool memory and passes it to LoadImage without a source buffer,
 * so the firmware reads the file itself. The volume is found from the client's loaded image
 * protocol through its device handle. The path is freed before returning; starting the image is
 * left to the caller.
 */
#include "ImageLoader.h"

#include "Library/Memory.h"
#include "Protocol/LoadedImage.h"

namespace {

constexpr EFI_GUID kDevicePathProtocolGuid = MakeGuid("09576E91-6D3F-11D2-8E39-00A0C969723B");
constexpr UINT8 kMediaDevicePath = 0x04;
constexpr UINT8 kFilePathSubType = 0x04;
constexpr UINT8 kEndType = 0x7F;
constexpr UINT8 kEndEntireSubType = 0xFF;
constexpr UINTN kNodeHeader = 4;
// Bounds the walk over a path that lacks an end node.
constexpr UINTN kMaxPathBytes = 4096;

// Bytes before the end node; 0 for a path that does not end within the limit.
UINTN PathLengthWithoutEnd(const UINT8 *Path) {
  UINTN offset = 0;
  while (offset + kNodeHeader <= kMaxPathBytes) {
    const UINT8 *node = Path + offset;
    if (node[0] == kEndType && node[1] == kEndEntireSubType) return offset;
    const UINTN length = ReadLe16(node + 2);
    // A length of 0 would keep the walk on the same node forever; anything below the 4-byte header
    // is malformed.
    if (length < kNodeHeader) return 0;
    offset += length;
  }
  return 0;
}

}  // namespace

EFI_STATUS LoadImageFromBootVolume(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ClientImage, const CHAR16 *Path,
                                   EFI_HANDLE *Image) {
  *Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  EFI_STATUS status =
      BootServices->HandleProtocol(ClientImage, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&self));
  if (EFI_ERROR(status)) return status;
  UINT8 *volumePath = nullptr;
  status = BootServices->HandleProtocol(self->DeviceHandle, &kDevicePathProtocolGuid,
                                        reinterpret_cast<VOID **>(&volumePath));
  if (EFI_ERROR(status)) return status;

  const UINTN volumeBytes = PathLengthWithoutEnd(volumePath);
  UINTN chars = 0;
  while (Path[chars] != 0) ++chars;
  // Header plus UTF-16 text with its terminator: 6 characters give 4 + 2 * 7 = 18 bytes.
  const UINTN fileNodeBytes = kNodeHeader + 2 * (chars + 1);
  // The node's length field has 16 bits. A volume path that is only an end node also yields 0 and
  // is refused.
  if (volumeBytes == 0 || fileNodeBytes > 0xFFFF) return EFI_INVALID_PARAMETER;

  UINT8 *full = nullptr;
  status = BootServices->AllocatePool(EfiBootServicesData, volumeBytes + fileNodeBytes + kNodeHeader,
                                      reinterpret_cast<VOID **>(&full));
  if (EFI_ERROR(status)) return status;
  CopyMem(full, volumePath, volumeBytes);
  UINT8 *file = full + volumeBytes;
  file[0] = kMediaDevicePath;
  file[1] = kFilePathSubType;
  // The length is stored low byte first: 300 (0x012C) becomes 0x2C, 0x01.
  file[2] = static_cast<UINT8>(fileNodeBytes);
  file[3] = static_cast<UINT8>(fileNodeBytes >> 8);
  CopyMem(file + kNodeHeader, Path, 2 * (chars + 1));
  UINT8 *end = file + fileNodeBytes;
  end[0] = kEndType;
  end[1] = kEndEntireSubType;
  end[2] = kNodeHeader;
  end[3] = 0;

  status = BootServices->LoadImage(FALSE, ClientImage, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(full), nullptr, 0,
                                   Image);
  BootServices->FreePool(full);
  if (EFI_ERROR(status)) *Image = nullptr;
  return status;
}
