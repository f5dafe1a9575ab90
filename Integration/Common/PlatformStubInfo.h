// What the platform stub tells the integration client about the platform it laid out:
// handles to query and the addresses of the data it published, so that the client can
// compare what the driver left there with what the stub put there. Test only.
#pragma once

#include "Uefi/Tables.h"

inline constexpr EFI_GUID gPlatformStubInfoProtocolGuid = MakeGuid("7E1F3B52-0C4A-4D8E-9B61-2F5A8C3D9E47");

#define PLATFORM_STUB_INFO_REVISION 2

// The integrated graphics controller the stub presents through PCI I/O.
#define STUB_GRAPHICS_VENDOR_ID 0x1002
#define STUB_GRAPHICS_DEVICE_ID 0x1636

// The TSC frequency the stub publishes, in Hz.
#define STUB_TSC_FREQUENCY 2400000000ULL

// The flash part catalogue: parallel parts in RAM, tokens STUB_FLASH_PART_FIRST_TOKEN
// onwards in walk order, each with a 16-bit identification word of its own. The second
// entry's word would answer its Id, but RAM lies outside the flash window below 4 GiB:
// the driver skips every entry without touching its word.
#define STUB_FLASH_PART_COUNT 3
#define STUB_FLASH_PART_FIRST_TOKEN 0x100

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
  // The flash device map and the memory that stands for the flash device it describes,
  // with an FNV-1a hash over both taken when the stub laid them out.
  const UINT8 *FlashDeviceMap;
  UINT64 FlashDeviceMapSize;
  const UINT8 *FlashImage;
  UINT64 FlashImageSize;
  UINT64 FlashLayoutHash;
  // STUB_FLASH_PART_COUNT identification words, one per catalogue entry, in token order.
  const UINT16 *FlashPartIdWords;
};

// FNV-1a, 64 bits, continued from Hash.
inline UINT64 StubHash(UINT64 Hash, const UINT8 *Bytes, UINTN Size) {
  for (UINTN i = 0; i < Size; ++i) Hash = (Hash ^ Bytes[i]) * 0x100000001B3ULL;
  return Hash;
}
inline constexpr UINT64 kStubHashSeed = 0xCBF29CE484222325ULL;
