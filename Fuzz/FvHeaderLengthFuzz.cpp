// The firmware volume header at the start of the board's volume region: any bytes, in
// a region of any size the map gives (from none to the whole volume). The driver reads
// the header's HeaderLength only when the region holds that field, and records the
// volume's data address from it; the whole boot stays clean either way.
#include "FuzzHarness.h"
#include "Guid/FlashMap.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/FlashMap/Scenario.h"
#include "Library/FlashMapLib.h"
#include "Tests/DriverGlobals.h"

namespace {

constexpr uint64_t kHeaderLengthAt = 0x30;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Scenario s = fuzz::QuietBoard("fuzz-fv-header-length");
  sim::FlashRegionSpec *volume = nullptr;
  for (sim::FlashRegionSpec &r : s.Part<sim::FlashSpec>().regions) {
    if (sim::SameGuid(r.type, gVolumeRegionTypeGuid) && (r.attributes & FLASH_MAP_ENTRY_IGNORE) == 0) {
      volume = &r;
      break;
    }
  }
  if (volume == nullptr) fuzz::Fail("the board has no volume region");
  const uint8_t shape = in.U8();
  const uint64_t largest = volume->size;
  switch (shape % 3) {
    case 0: volume->size = in.U8(); break;
    case 1: volume->size = in.U16() % largest; break;
    default: break;
  }
  volume->volumeFile.clear();
  volume->volumeHeaderLength.reset();
  volume->bytes = in.Bytes(std::min<uint64_t>(volume->size, 0x80));
  const bool holdsField = volume->size >= kHeaderLengthAt + 2;
  if (holdsField && volume->bytes.size() < kHeaderLengthAt + 2) volume->bytes.resize(kHeaderLengthAt + 2, 0xFF);
  if (holdsField && (shape & 0x80)) fuzz::Put(volume->bytes, kHeaderLengthAt, in.U16());

  const sim::BootRun run = fuzz::RequireCleanBoot(s);
  const sim::Platform &p = run.sim->platform();
  const uint64_t region = p.Find<sim::FlashImage>()->base + volume->offset;
  const uint64_t expected = holdsField ? region + fuzz::Get<uint16_t>(volume->bytes, kHeaderLengthAt) : 0;
  const uint64_t recorded = DRIVER_VAR(run.sim->image(), mVolumeDataAddress);
  if (recorded != expected) fuzz::Fail("volume data address " + sim::Hex(recorded) + ", expected " + sim::Hex(expected));
  return 0;
}
