// The flash device map as the flash holds it: header and entries, any bytes. The map
// lies at the very end of a 16 MiB flash of erased bytes, in as many bytes as the
// larger of its header and MapSize, so a walk that reads outside the map runs off the
// flash where the sanitizer sees it. Every region the driver hands back must lie in
// that flash, and is read there. The first input byte steers the harness: bit 0 keeps
// the header checksum as given (else it is made to sum to zero, so the walks are
// reached), bit 1 keeps the signature, bit 2 keeps FlashBaseAddress (else it names
// the flash, so the regions can be read).
#include <algorithm>

#include "FuzzHarness.h"

namespace {

constexpr size_t kHeader = sizeof(FLASH_DEVICE_MAP_HEADER);
constexpr size_t kEntry = sizeof(FLASH_DEVICE_MAP_ENTRY);
constexpr uint32_t kLargestMap = 64 * 1024;
constexpr uint64_t kFlashSize = 16 * 1024 * 1024;

uint8_t *Flash() {
  static uint8_t *flash = [] {
    auto *f = new uint8_t[kFlashSize];
    std::memset(f, 0xFF, kFlashSize);
    return f;
  }();
  return flash;
}

// A region the driver answered: inside the flash, and readable at both ends.
void Touch(const char *what, uint64_t base, uint64_t size) {
  const uint64_t flash = reinterpret_cast<uint64_t>(Flash());
  if (base < flash || base - flash > kFlashSize || size > kFlashSize - (base - flash)) {
    fuzz::Fail(std::string(what) + " answered the region " + sim::Hex(base) + " + " + sim::Hex(size) +
               ", outside the flash at " + sim::Hex(flash) + " + " + sim::Hex(kFlashSize));
  }
  if (size == 0) return;
  volatile const uint8_t *bytes = reinterpret_cast<const uint8_t *>(base);
  (void)bytes[0];
  (void)bytes[size - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::BootedPlatform platform(sim::DefaultScenario(), fuzz::DefineMapPcd);
  sim::Simulation &sim = platform.Next();
  fuzz::InputReader in(data, size);
  const uint8_t steer = in.U8();
  std::vector<uint8_t> bytes = in.Rest();
  if (bytes.size() < kHeader) bytes.resize(kHeader, 0xFF);
  if ((steer & 2) == 0) std::memcpy(bytes.data(), kFlashMapSignature, sizeof kFlashMapSignature);
  const uint32_t mapSize = fuzz::Get<uint32_t>(bytes, offsetof(FLASH_DEVICE_MAP_HEADER, MapSize)) % kLargestMap;
  fuzz::Put(bytes, offsetof(FLASH_DEVICE_MAP_HEADER, MapSize), mapSize);
  const bool flashBase = (steer & 4) == 0;
  if (flashBase) fuzz::Put(bytes, offsetof(FLASH_DEVICE_MAP_HEADER, FlashBaseAddress), reinterpret_cast<uint64_t>(Flash()));
  if ((steer & 1) == 0) fuzz::SealMapHeader(bytes.data());
  // Erased flash after the given bytes, up to the map's declared end.
  bytes.resize(std::max<size_t>(kHeader, mapSize), 0xFF);
  uint8_t *map = Flash() + kFlashSize - bytes.size();
  std::memcpy(map, bytes.data(), bytes.size());

  sim::PcdEntry *pcd = sim.platform().pcd.Find(gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken);
  pcd->value = reinterpret_cast<uint64_t>(map);
  const sim::DriverImage &image = sim.image();
  const uint64_t flash = reinterpret_cast<uint64_t>(Flash());
  fuzz::RunDriver(sim, "flash map lookups", [&] {
    UINTN count = 0;
    const EFI_STATUS counted = DRIVER_FN(image, FlashMapCountEntries)(&count);
    (void)DRIVER_FN(image, FlashMapGetBaseAddress)();
    EFI_GUID firstType = gFlashMapIdRegionTypeGuid;
    const uint32_t entries = fuzz::Get<uint32_t>(bytes, offsetof(FLASH_DEVICE_MAP_HEADER, EntriesOffset));
    if (entries < bytes.size() && bytes.size() - entries >= kEntry) std::memcpy(&firstType, &bytes[entries], sizeof firstType);
    unsigned found = 0;
    const EFI_GUID *types[] = {&gFlashMapIdRegionTypeGuid, &gVersionRegionTypeGuid, &gVolumeRegionTypeGuid, &firstType};
    for (const EFI_GUID *type : types) {
      for (UINT8 instance = 0; instance <= 3; ++instance) {
        UINT8 id[16];
        UINT64 offset = 0, regionSize = 0;
        UINT32 attributes = 0;
        if (EFI_ERROR(DRIVER_FN(image, FlashMapGetEntry)(type, instance, id, &offset, &regionSize, &attributes))) continue;
        if (instance == 0) fuzz::Fail("instance 0 found an entry");
        if (type == &gFlashMapIdRegionTypeGuid) ++found;
        if (flashBase) Touch("FlashMapGetEntry", flash + offset, regionSize);
      }
      UINT64 base = 0, regionSize = 0;
      if (!EFI_ERROR(DRIVER_FN(image, FlashMapGetRegion)(type, &base, &regionSize)) && flashBase) {
        Touch("FlashMapGetRegion", base, regionSize);
      }
    }
    if (!EFI_ERROR(counted) && found > count) fuzz::Fail("more ID entries found than the map counts");
    const UINT8 zeroId[16] = {};
    UINT64 base = 0, regionSize = 0;
    if (!EFI_ERROR(DRIVER_FN(image, FlashMapGetRegionById)(zeroId, &base, &regionSize)) && flashBase) {
      Touch("FlashMapGetRegionById", base, regionSize);
    }
  });
  pcd->value = 0;
  std::memset(map, 0xFF, bytes.size());
  return 0;
}
