// PCI I/O for the integrated graphics controller, on a handle of its own, as the PCI
// bus driver would produce it. Only configuration reads are served; everything else
// the controller cannot do here answers EFI_UNSUPPORTED.
#include "Library/Memory.h"
#include "PlatformStub.h"
#include "Protocol/PciIo.h"

namespace {

constexpr UINTN kConfigSpaceSize = 256;

// Vendor/device, command, status, revision and class (display controller, VGA),
// header type, subsystem IDs; BARs left 0.
alignas(8) UINT8 mConfigSpace[kConfigSpaceSize] = {
    0x02, 0x10, 0x36, 0x16,  // 0x00 vendor 0x1002, device 0x1636
    0x07, 0x00, 0x10, 0x00,  // 0x04 command, status (capabilities list)
    0xC1, 0x00, 0x00, 0x03,  // 0x08 revision, class 03 00 00
    0x00, 0x00, 0x80, 0x00,  // 0x0C header type 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10 BARs
    0x00, 0x00, 0x00, 0x00,  // 0x28
    0x02, 0x10, 0x36, 0x16,  // 0x2C subsystem vendor, subsystem
};
static_assert(STUB_GRAPHICS_VENDOR_ID == 0x1002 && STUB_GRAPHICS_DEVICE_ID == 0x1636);

PLATFORM_STUB_INFO_PROTOCOL *mInfo = nullptr;

UINTN WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH Width) {
  switch (Width) {
    case EfiPciIoWidthUint8:
      return 1;
    case EfiPciIoWidthUint16:
      return 2;
    case EfiPciIoWidthUint32:
      return 4;
    case EfiPciIoWidthUint64:
      return 8;
  }
  return 0;
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID *Buffer) {
  const UINTN unit = WidthBytes(Width);
  if (unit == 0 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Offset % unit != 0 || Offset > kConfigSpaceSize || Count > (kConfigSpaceSize - Offset) / unit) {
    return EFI_UNSUPPORTED;
  }
  CopyMem(Buffer, mConfigSpace + Offset, Count * unit);
  ++mInfo->GraphicsConfigReads;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NoPoll(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                         UINT64 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NoAccess(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_PCI_IO_PROTOCOL mPciIo = {
    NoPoll, NoPoll, {NoAccess, NoAccess}, {NoAccess, NoAccess}, {ConfigRead, ConfigWrite},
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
};

}  // namespace

EFI_STATUS InstallStubPciIo(PLATFORM_STUB_INFO_PROTOCOL *Info) {
  mInfo = Info;
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      mStubBootServices->InstallProtocolInterface(&handle, &gEfiPciIoProtocolGuid, EFI_NATIVE_INTERFACE, &mPciIo);
  Info->GraphicsController = EFI_ERROR(status) ? nullptr : handle;
  return status;
}
