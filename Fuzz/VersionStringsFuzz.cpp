// The version region's contents: any bytes, in a region whose extent the (well-formed)
// flash device map gives exactly, so a read past the region runs off its buffer. Each
// version string is read into an output buffer of exactly the capacity offered.
#include "FuzzHarness.h"
#include "Guid/FlashMap.h"
#include "Library/BdsStringsLib.h"

namespace {

constexpr size_t kHeader = sizeof(FLASH_DEVICE_MAP_HEADER);
constexpr size_t kEntry = sizeof(FLASH_DEVICE_MAP_ENTRY);

void DefineMapPcd(sim::Simulation &sim) {
  if (sim.platform().pcd.Find(gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken) == nullptr) {
    sim.platform().pcd.Define({gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken, sim::PcdKind::U64, 0, {}});
  }
}

// A map with one version entry covering the whole region.
std::vector<uint8_t> MapFor(const uint8_t *region, size_t size) {
  std::vector<uint8_t> map(kHeader + kEntry, 0);
  std::memcpy(map.data(), kFlashMapSignature, 4);
  const uint32_t mapSize = kHeader + kEntry, entriesOffset = kHeader, entrySize = kEntry;
  std::memcpy(&map[offsetof(FLASH_DEVICE_MAP_HEADER, MapSize)], &mapSize, 4);
  std::memcpy(&map[offsetof(FLASH_DEVICE_MAP_HEADER, EntriesOffset)], &entriesOffset, 4);
  std::memcpy(&map[offsetof(FLASH_DEVICE_MAP_HEADER, EntrySize)], &entrySize, 4);
  const uint64_t base = reinterpret_cast<uint64_t>(region);
  std::memcpy(&map[offsetof(FLASH_DEVICE_MAP_HEADER, FlashBaseAddress)], &base, 8);
  uint8_t sum = 0;
  for (size_t i = 0; i < kHeader; ++i) sum = static_cast<uint8_t>(sum + map[i]);
  map[offsetof(FLASH_DEVICE_MAP_HEADER, Reserved)] = static_cast<uint8_t>(0 - sum);
  uint8_t *entry = &map[kHeader];
  std::memcpy(entry + offsetof(FLASH_DEVICE_MAP_ENTRY, RegionType), &gVersionRegionTypeGuid, 16);
  const uint64_t regionSize = size;
  std::memcpy(entry + offsetof(FLASH_DEVICE_MAP_ENTRY, Size), &regionSize, 8);
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::BootedPlatform platform(sim::DefaultScenario(), DefineMapPcd);
  sim::Simulation &sim = platform.Next();
  fuzz::InputReader in(data, size);
  const size_t capacity = in.U8();
  const std::vector<uint8_t> rest = in.Rest();
  // At least one byte, so the region has an address.
  std::unique_ptr<uint8_t[]> region(new uint8_t[rest.size() + 1]);
  if (!rest.empty()) std::memcpy(region.get(), rest.data(), rest.size());
  const std::vector<uint8_t> map = MapFor(region.get(), rest.size());

  sim::PcdEntry *pcd = sim.platform().pcd.Find(gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken);
  pcd->value = reinterpret_cast<uint64_t>(map.data());
  const sim::DriverImage &image = sim.image();
  fuzz::RunDriver(sim, "version strings", [&] {
    for (UINT32 index = 1; index <= 5; ++index) {
      std::unique_ptr<CHAR16[]> out(new CHAR16[capacity + 1]);
      UINTN answered = capacity;
      const EFI_STATUS s = DRIVER_FN(image, GetFlashVersionString)(index, &answered, out.get());
      if (s == EFI_SUCCESS && (answered == 0 || answered > capacity || out[answered - 1] != 0)) {
        fuzz::Fail("version string of " + std::to_string(answered) + " characters in a capacity of " +
                   std::to_string(capacity));
      }
      if (s == EFI_BUFFER_TOO_SMALL && answered <= capacity) fuzz::Fail("too small, yet the string fits");
      if (s == EFI_SUCCESS && answered > rest.size()) fuzz::Fail("a string longer than its region");
    }
  });
  pcd->value = 0;
  return 0;
}
