// The flash device map that earlier boot firmware leaves in memory, and the memory that
// stands for the flash device it describes: a firmware volume at offset 0, the region
// with the all-zero identifier, and the version region with its three strings.
#include "Guid/FlashMap.h"
#include "Library/Memory.h"
#include "PlatformStub.h"
#include "StubPcd.h"

namespace {

constexpr UINT64 kRegionSize = 0x1000;
constexpr UINT64 kVolumeOffset = 0x0000;
constexpr UINT64 kIdRegionOffset = 0x1000;
constexpr UINT64 kVersionOffset = 0x2000;
constexpr UINTN kFlashSize = 0x3000;

// PI firmware volume header: FvLength at 0x20, "_FVH" at 0x28, HeaderLength at 0x30,
// Checksum at 0x32, Revision at 0x37, then the block map ending in a zero entry.
constexpr UINTN kFvLengthOffset = 0x20;
constexpr UINTN kFvSignatureOffset = 0x28;
constexpr UINTN kFvHeaderLengthOffset = 0x30;
constexpr UINTN kFvChecksumOffset = 0x32;
constexpr UINTN kFvRevisionOffset = 0x37;
constexpr UINTN kFvBlockMapOffset = 0x38;
constexpr UINT16 kFvHeaderLength = 0x48;     // one block map entry and the terminator
constexpr UINT32 kFvSignature = 0x4856465F;  // "_FVH"

// The three version strings, at the byte offsets the boot-manager strings read.
struct VersionString {
  UINTN Offset;
  const char *Text;
};
constexpr VersionString kVersionStrings[] = {
    {14, "RV2 Stub 1.08.0"},
    {39, "12/22/2026"},
    {65, "AMD Ryzen APU in QEMU"},
};

constexpr UINTN kEntryCount = 3;
#pragma pack(push, 1)
struct StubFlashMap {
  FLASH_DEVICE_MAP_HEADER Header;
  FLASH_DEVICE_MAP_ENTRY Entries[kEntryCount];
};
#pragma pack(pop)

alignas(4096) UINT8 mFlash[kFlashSize];
StubFlashMap mMap;

VOID PutLe16(UINT8 *p, UINT16 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
}

VOID LayOutVolume(UINT8 *Volume) {
  WriteLe64(Volume + kFvLengthOffset, kRegionSize);
  WriteLe32(Volume + kFvSignatureOffset, kFvSignature);
  PutLe16(Volume + kFvHeaderLengthOffset, kFvHeaderLength);
  Volume[kFvRevisionOffset] = 2;
  WriteLe32(Volume + kFvBlockMapOffset, 1);  // one block of the whole region
  WriteLe32(Volume + kFvBlockMapOffset + 4, static_cast<UINT32>(kRegionSize));
  // The header's 16-bit words add up to 0.
  UINT16 sum = 0;
  for (UINTN i = 0; i < kFvHeaderLength; i += 2) sum = static_cast<UINT16>(sum + ReadLe16(Volume + i));
  PutLe16(Volume + kFvChecksumOffset, static_cast<UINT16>(0x10000 - sum));
}

VOID SetEntry(FLASH_DEVICE_MAP_ENTRY &Entry, const EFI_GUID &Type, UINT64 Offset) {
  ZeroMem(&Entry, sizeof Entry);
  Entry.RegionType = Type;  // RegionId stays all zero
  Entry.Offset = Offset;
  Entry.Size = kRegionSize;
}

}  // namespace

EFI_STATUS InstallStubFlashMap(PLATFORM_STUB_INFO_PROTOCOL *Info) {
  ZeroMem(mFlash, sizeof mFlash);
  LayOutVolume(mFlash + kVolumeOffset);
  for (const VersionString &v : kVersionStrings) {
    UINTN i = 0;
    for (; v.Text[i] != 0; ++i) mFlash[kVersionOffset + v.Offset + i] = static_cast<UINT8>(v.Text[i]);
  }

  ZeroMem(&mMap, sizeof mMap);
  CopyMem(mMap.Header.Signature, kFlashMapSignature, sizeof kFlashMapSignature);
  mMap.Header.MapSize = sizeof mMap;
  mMap.Header.EntriesOffset = sizeof(FLASH_DEVICE_MAP_HEADER);
  mMap.Header.EntrySize = sizeof(FLASH_DEVICE_MAP_ENTRY);
  mMap.Header.FlashBaseAddress = reinterpret_cast<UINT64>(mFlash);
  SetEntry(mMap.Entries[0], gVolumeRegionTypeGuid, kVolumeOffset);
  SetEntry(mMap.Entries[1], gFlashMapIdRegionTypeGuid, kIdRegionOffset);
  SetEntry(mMap.Entries[2], gVersionRegionTypeGuid, kVersionOffset);
  // The header's bytes add up to 0 modulo 256; the last reserved byte takes the rest.
  const UINT8 *header = reinterpret_cast<const UINT8 *>(&mMap.Header);
  UINT8 sum = 0;
  for (UINTN i = 0; i < sizeof mMap.Header; ++i) sum = static_cast<UINT8>(sum + header[i]);
  mMap.Header.Reserved[3] = static_cast<UINT8>(0x100 - sum);

  StubPcdEntry *pcd = FindStubPcd(&gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken);
  if (pcd == nullptr) return EFI_NOT_FOUND;
  pcd->Value = reinterpret_cast<UINT64>(&mMap);

  Info->FlashDeviceMap = reinterpret_cast<const UINT8 *>(&mMap);
  Info->FlashDeviceMapSize = sizeof mMap;
  Info->FlashImage = mFlash;
  Info->FlashImageSize = sizeof mFlash;
  Info->FlashLayoutHash = StubHash(StubHash(kStubHashSeed, Info->FlashDeviceMap, sizeof mMap), mFlash, sizeof mFlash);
  return EFI_SUCCESS;
}
