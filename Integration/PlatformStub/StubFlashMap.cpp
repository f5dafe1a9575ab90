// The memory that stands for the flash device and the device map it carries: a firmware
// volume at offset 0, the region with the all-zero identifier, which holds the map as a
// flash descriptor region does, and the version region with its three strings. The
// driver walks a map only inside the flash window it describes.
#include "Guid/FlashMap.h"
#include "Library/Memory.h"
#include "PlatformStub.h"
#include "StubPcd.h"

namespace {

constexpr UINT64 kRegionSize = 0x800;
constexpr UINT64 kVolumeOffset = 0x0000;
constexpr UINT64 kIdRegionOffset = 0x800;
constexpr UINT64 kVersionOffset = 0x1000;
constexpr UINTN kFlashSize = 0x1800;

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

// Aligned to its own size rounded up, so that it never straddles a 16 MiB boundary: the
// flash window ends at one.
alignas(0x2000) UINT8 mFlash[kFlashSize];
static_assert(kFlashSize <= 0x2000);
static_assert(sizeof(StubFlashMap) <= kRegionSize);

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

  StubFlashMap &map = *reinterpret_cast<StubFlashMap *>(mFlash + kIdRegionOffset);
  CopyMem(map.Header.Signature, kFlashMapSignature, sizeof kFlashMapSignature);
  map.Header.MapSize = sizeof map;
  map.Header.EntriesOffset = sizeof(FLASH_DEVICE_MAP_HEADER);
  map.Header.EntrySize = sizeof(FLASH_DEVICE_MAP_ENTRY);
  map.Header.FlashBaseAddress = reinterpret_cast<UINT64>(mFlash);
  SetEntry(map.Entries[0], gVolumeRegionTypeGuid, kVolumeOffset);
  SetEntry(map.Entries[1], gFlashMapIdRegionTypeGuid, kIdRegionOffset);
  SetEntry(map.Entries[2], gVersionRegionTypeGuid, kVersionOffset);
  // The header's bytes add up to 0 modulo 256; the last reserved byte takes the rest.
  const UINT8 *header = reinterpret_cast<const UINT8 *>(&map.Header);
  UINT8 sum = 0;
  for (UINTN i = 0; i < sizeof map.Header; ++i) sum = static_cast<UINT8>(sum + header[i]);
  map.Header.Reserved[3] = static_cast<UINT8>(0x100 - sum);

  StubPcdEntry *pcd = FindStubPcd(&gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken);
  if (pcd == nullptr) return EFI_NOT_FOUND;
  pcd->Value = reinterpret_cast<UINT64>(&map);

  Info->FlashDeviceMap = reinterpret_cast<const UINT8 *>(&map);
  Info->FlashDeviceMapSize = sizeof map;
  Info->FlashImage = mFlash;
  Info->FlashImageSize = sizeof mFlash;
  Info->FlashLayoutHash = StubHash(StubHash(kStubHashSeed, Info->FlashDeviceMap, sizeof map), mFlash, sizeof mFlash);
  return EFI_SUCCESS;
}
