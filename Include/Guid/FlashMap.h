// The flash device map that earlier boot firmware leaves in memory: a header, then
// fixed-stride entries describing the regions of the SPI flash device. Little-endian
// and byte-packed; the driver reads it in place, field by field.
#pragma once

#include "Uefi/Types.h"

// PcdFlashDeviceMapAddress: the map header's address, 0 when there is no map.
inline constexpr EFI_GUID gFlashMapTokenSpaceGuid = MakeGuid("C51F1883-DF00-4F6A-08A0-369F6098FDAF");
inline constexpr UINTN kPcdFlashDeviceMapAddressToken = 0x30000017;

inline constexpr EFI_GUID gFlashMapIdRegionTypeGuid = MakeGuid("D9DDACA2-0816-48F3-ADED-6B71656B248A");
inline constexpr EFI_GUID gVolumeRegionTypeGuid = MakeGuid("773C5374-81D1-4D43-B293-F3D74F181D6B");
inline constexpr EFI_GUID gVersionRegionTypeGuid = MakeGuid("32415DFC-D106-48C7-9EB5-806C114DD107");

#pragma pack(push, 1)
struct FLASH_DEVICE_MAP_HEADER {
  UINT8 Signature[4];  // "RVMP"
  UINT32 MapSize;        // from the first header byte to the first byte after the last entry
  UINT32 EntriesOffset;  // from the first header byte to the first entry
  UINT32 EntrySize;      // stride between entries, at least the 52 bytes below
  UINT8 Reserved[4];
  UINT64 FlashBaseAddress;  // where offset 0 of the flash device is mapped
};
static_assert(sizeof(FLASH_DEVICE_MAP_HEADER) == 28);
static_assert(offsetof(FLASH_DEVICE_MAP_HEADER, MapSize) == 4);
static_assert(offsetof(FLASH_DEVICE_MAP_HEADER, EntriesOffset) == 8);
static_assert(offsetof(FLASH_DEVICE_MAP_HEADER, EntrySize) == 12);
static_assert(offsetof(FLASH_DEVICE_MAP_HEADER, Reserved) == 16);
static_assert(offsetof(FLASH_DEVICE_MAP_HEADER, FlashBaseAddress) == 20);

struct FLASH_DEVICE_MAP_ENTRY {
  EFI_GUID RegionType;
  UINT8 RegionId[16];  // compared as raw bytes
  UINT64 Offset;       // from offset 0 of the flash device
  UINT64 Size;
  UINT32 Attributes;
};
static_assert(sizeof(FLASH_DEVICE_MAP_ENTRY) == 52);
static_assert(offsetof(FLASH_DEVICE_MAP_ENTRY, RegionId) == 16);
static_assert(offsetof(FLASH_DEVICE_MAP_ENTRY, Offset) == 32);
static_assert(offsetof(FLASH_DEVICE_MAP_ENTRY, Size) == 40);
static_assert(offsetof(FLASH_DEVICE_MAP_ENTRY, Attributes) == 48);
#pragma pack(pop)

inline constexpr UINT8 kFlashMapSignature[4] = {'R', 'V', 'M', 'P'};
// Set: the entry is invisible to every lookup and to the count.
inline constexpr UINT32 FLASH_MAP_ENTRY_IGNORE = 0x00000002;
