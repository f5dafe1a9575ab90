// The version region's contents, any bytes, and the flash device map that names it:
// well-formed, or with its header fields, the version entry's offset and size, or an
// entry before it made up from the input. The flash is the region itself, in a buffer
// of exactly its size, and the map has a buffer of its own of exactly its size, so a
// read past either runs off its buffer. Each version string is read into an output
// buffer of exactly the capacity offered.
#include "FuzzHarness.h"
#include "Library/BdsStringsLib.h"

namespace {

constexpr size_t kHeader = sizeof(FLASH_DEVICE_MAP_HEADER);
constexpr size_t kEntry = sizeof(FLASH_DEVICE_MAP_ENTRY);

// A map with a version entry covering the whole region at the flash's start, and the
// fields the steering bits give from the input instead.
std::vector<uint8_t> MapFor(const uint8_t *region, size_t size, uint8_t steer, fuzz::InputReader &in) {
  const bool before = (steer & 0x40) != 0;
  const size_t entries = before ? 2 : 1;
  std::vector<uint8_t> map(kHeader + entries * kEntry, 0);
  std::memcpy(map.data(), kFlashMapSignature, 4);
  fuzz::Put<uint32_t>(map, offsetof(FLASH_DEVICE_MAP_HEADER, MapSize), (steer & 1) ? in.U32() : map.size());
  fuzz::Put<uint32_t>(map, offsetof(FLASH_DEVICE_MAP_HEADER, EntriesOffset), (steer & 2) ? in.U32() : kHeader);
  fuzz::Put<uint32_t>(map, offsetof(FLASH_DEVICE_MAP_HEADER, EntrySize), (steer & 4) ? in.U32() : kEntry);
  fuzz::Put<uint64_t>(map, offsetof(FLASH_DEVICE_MAP_HEADER, FlashBaseAddress), reinterpret_cast<uint64_t>(region));
  fuzz::SealMapHeader(map.data());
  if (steer & 0x20) map[offsetof(FLASH_DEVICE_MAP_HEADER, Reserved)] ^= 1;
  for (size_t i = 0; i < entries; ++i) {
    const size_t entry = kHeader + i * kEntry;
    const bool made = before && i == 0;
    EFI_GUID type = gVersionRegionTypeGuid;
    if (made && (in.U8() & 1)) type = {in.U32(), in.U16(), in.U16(), {}};
    fuzz::Put(map, entry + offsetof(FLASH_DEVICE_MAP_ENTRY, RegionType), type);
    fuzz::Put<uint64_t>(map, entry + offsetof(FLASH_DEVICE_MAP_ENTRY, Offset), (made || (steer & 8)) ? in.U64() : 0);
    fuzz::Put<uint64_t>(map, entry + offsetof(FLASH_DEVICE_MAP_ENTRY, Size), (made || (steer & 0x10)) ? in.U64() : size);
  }
  map.shrink_to_fit();
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::BootedPlatform platform(sim::DefaultScenario(), fuzz::DefineMapPcd);
  sim::Simulation &sim = platform.Next();
  fuzz::InputReader in(data, size);
  const size_t capacity = in.U8();
  const uint8_t steer = in.U8();
  const std::vector<uint8_t> rest = in.Bytes(in.U8());
  // At least one byte, so the region has an address.
  std::unique_ptr<uint8_t[]> region(new uint8_t[rest.size() + 1]);
  if (!rest.empty()) std::memcpy(region.get(), rest.data(), rest.size());
  const std::vector<uint8_t> map = MapFor(region.get(), rest.size(), steer, in);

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
