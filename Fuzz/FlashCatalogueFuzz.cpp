// The flash part catalogue in PCDs: the stored token and up to four entries, each with
// its main, interface and two info values of any size and content (the generic entry
// included, or the platform's own). Every input is a fresh driver instance on a fresh
// platform with the service pointers recorded, as start-up's first step leaves them,
// and then the selection step; it must complete and leave nothing allocated.
// The catalogue names opcodes and memory addresses that the driver uses as given, so
// what the flash models make of them (a refused command, a write to nothing) is the
// catalogue's doing and not checked here.
#include "FuzzHarness.h"
#include "Host/SpiFlash/Scenario.h"
#include "Library/SpiFlashLib.h"
#include "Library/UefiGlobals.h"

namespace {

std::optional<std::vector<uint8_t>> MaybeValue(fuzz::InputReader &in, bool present) {
  if (!present) return std::nullopt;
  return in.Bytes(in.U8());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Scenario s = sim::DefaultScenario();
  s.name = "fuzz-flash-catalogue";
  sim::FlashCatalogueSpec catalogue;
  const uint8_t shape = in.U8();
  const unsigned entries = shape % 5;
  for (unsigned i = 0; i < entries; ++i) {
    const uint8_t present = in.U8();
    sim::FlashCatalogueEntry e;
    e.token = (i == 0 && (shape & 0x80)) ? sim::kGenericFlashPartToken : 0x100 + i;
    e.main = in.Bytes(in.U8());
    e.interface = MaybeValue(in, present & 1);
    e.info1 = MaybeValue(in, present & 2);
    e.info2 = MaybeValue(in, present & 4);
    catalogue.entries.push_back(std::move(e));
  }
  if ((shape & 0x80) == 0) catalogue.entries.push_back(sim::GenericCatalogueEntry());
  switch ((shape >> 3) & 3) {
    case 0: catalogue.selectedToken = 0; break;
    case 1: catalogue.selectedToken = 0x100; break;
    case 2: catalogue.selectedToken = static_cast<uint32_t>(sim::kGenericFlashPartToken); break;
    default: catalogue.selectedToken = in.U32(); break;
  }
  s.spiFlash.catalogue = catalogue;

  sim::Simulation sim(s);
  const sim::DriverImage &image = sim.image();
  sim::Platform &p = sim.platform();
  fuzz::RecordServicePointers(sim);
  sim.Run("flash part selection", [&] { DRIVER_FN(image, SelectFlashPart)(); });
  fuzz::RequireCompleted(sim);
  if (!p.memory.Live().empty()) fuzz::Fail("the selection kept an allocation");
  return 0;
}
