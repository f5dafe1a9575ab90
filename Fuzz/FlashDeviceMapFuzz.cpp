// The flash device map as the flash holds it: header and entries, any bytes. The map
// lies in a buffer that ends exactly at header + MapSize (or at the header's end), so a
// walk that reads outside the map runs off the buffer where the sanitizer sees it. The
// first input byte steers the harness: bit 0 keeps the header checksum as given (else
// it is made to sum to zero, so the walks are reached), bit 1 keeps the signature.
#include <algorithm>

#include "FuzzHarness.h"
#include "Guid/FlashMap.h"
#include "Library/FlashMapLib.h"

namespace {

constexpr size_t kHeader = sizeof(FLASH_DEVICE_MAP_HEADER);
constexpr size_t kEntry = sizeof(FLASH_DEVICE_MAP_ENTRY);
constexpr uint32_t kLargestMap = 64 * 1024;
constexpr size_t kChecksumByte = offsetof(FLASH_DEVICE_MAP_HEADER, Reserved);

void DefineMapPcd(sim::Simulation &sim) {
  if (sim.platform().pcd.Find(gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken) == nullptr) {
    sim.platform().pcd.Define({gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken, sim::PcdKind::U64, 0, {}});
  }
}

uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::BootedPlatform platform(sim::DefaultScenario(), DefineMapPcd);
  sim::Simulation &sim = platform.Next();
  fuzz::InputReader in(data, size);
  const uint8_t steer = in.U8();
  std::vector<uint8_t> bytes = in.Rest();
  if (bytes.size() < kHeader) bytes.resize(kHeader, 0xFF);
  if ((steer & 2) == 0) std::memcpy(bytes.data(), kFlashMapSignature, sizeof kFlashMapSignature);
  const uint32_t mapSize = Le32(bytes, offsetof(FLASH_DEVICE_MAP_HEADER, MapSize)) % kLargestMap;
  std::memcpy(bytes.data() + offsetof(FLASH_DEVICE_MAP_HEADER, MapSize), &mapSize, 4);
  if ((steer & 1) == 0) {
    uint8_t sum = 0;
    for (size_t i = 0; i < kHeader; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    bytes[kChecksumByte] = static_cast<uint8_t>(bytes[kChecksumByte] - sum);
  }
  // Erased flash after the given bytes, up to the map's declared end.
  bytes.resize(std::max<size_t>(kHeader, mapSize), 0xFF);
  std::vector<uint8_t> map(bytes);
  map.shrink_to_fit();

  sim::PcdEntry *pcd = sim.platform().pcd.Find(gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken);
  pcd->value = reinterpret_cast<uint64_t>(map.data());
  const sim::DriverImage &image = sim.image();
  fuzz::RunDriver(sim, "flash map lookups", [&] {
    UINTN count = 0;
    const EFI_STATUS counted = DRIVER_FN(image, FlashMapCountEntries)(&count);
    (void)DRIVER_FN(image, FlashMapGetBaseAddress)();
    EFI_GUID firstType = gFlashMapIdRegionTypeGuid;
    const uint32_t entries = Le32(map, offsetof(FLASH_DEVICE_MAP_HEADER, EntriesOffset));
    if (entries < map.size() && map.size() - entries >= kEntry) std::memcpy(&firstType, &map[entries], sizeof firstType);
    unsigned found = 0;
    const EFI_GUID *types[] = {&gFlashMapIdRegionTypeGuid, &gVersionRegionTypeGuid, &firstType};
    for (const EFI_GUID *type : types) {
      for (UINT8 instance = 0; instance <= 3; ++instance) {
        UINT8 id[16];
        UINT64 offset = 0, regionSize = 0;
        UINT32 attributes = 0;
        if (!EFI_ERROR(DRIVER_FN(image, FlashMapGetEntry)(type, instance, id, &offset, &regionSize, &attributes))) {
          if (instance == 0) fuzz::Fail("instance 0 found an entry");
          if (type == &gFlashMapIdRegionTypeGuid) ++found;
        }
      }
    }
    if (!EFI_ERROR(counted) && found > count) fuzz::Fail("more ID entries found than the map counts");
    UINT64 base = 0, regionSize = 0;
    (void)DRIVER_FN(image, FlashMapGetRegion)(&gVersionRegionTypeGuid, &base, &regionSize);
    const UINT8 zeroId[16] = {};
    (void)DRIVER_FN(image, FlashMapGetRegionById)(zeroId, &base, &regionSize);
  });
  pcd->value = 0;
  return 0;
}
