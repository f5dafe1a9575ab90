// What the platform stub tells the integration client about the platform it laid out:
// handles to query and the addresses of the data it published, so that the client can
// compare what the driver left there with what the stub put there. Test only.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gPlatformStubInfoProtocolGuid = MakeGuid("7E1F3B52-0C4A-4D8E-9B61-2F5A8C3D9E47");

#define PLATFORM_STUB_INFO_REVISION 1

// The integrated graphics controller the stub presents through PCI I/O.
#define STUB_GRAPHICS_VENDOR_ID 0x1002
#define STUB_GRAPHICS_DEVICE_ID 0x1636

// The TSC frequency the stub publishes, in Hz.
#define STUB_TSC_FREQUENCY 2400000000ULL

struct PLATFORM_STUB_INFO_PROTOCOL {
  UINT64 Revision;
  // Carries EFI_PCI_IO_PROTOCOL for STUB_GRAPHICS_VENDOR_ID:STUB_GRAPHICS_DEVICE_ID.
  EFI_HANDLE GraphicsController;
  // Configuration-space reads the graphics controller's PCI I/O has served.
  UINT32 GraphicsConfigReads;
  UINT32 Reserved;
  // The HOB list and TSC frequency table installed as configuration tables.
  const VOID *HobList;
  const UINT64 *TscFrequencyTable;
};
