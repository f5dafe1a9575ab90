// The flash part catalogue in PCDs: the stored token and up to four entries, each with
// its main, interface and two info values of any size and content (the generic entry
// included, or the platform's own). Every input is a fresh driver instance on a fresh
// platform with the service pointers recorded, as start-up's first step leaves them,
// and then the selection step; it must complete, leave nothing allocated, and use the
// SPI controller, the flash parts and the memory-mapped flash as they expect whatever
// else the catalogue says: no misuse flagged, no access that reaches nothing.
#include "FuzzHarness.h"
#include "Host/SpiFlash/Scenario.h"
#include "Library/SpiFlashLib.h"
#include "Library/UefiGlobals.h"

namespace {

// The driver sends the entry's read-ID opcode with no address bytes, as a read-ID is
// sent: an entry that names the SFDP read as its read-ID opcode is the catalogue's
// mistake, which the part model names so.
constexpr const char *kCatalogueNamesSfdpAsReadId = "SFDP read with 0 bytes after the opcode";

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
  s.Part<sim::SpiFlashSpec>().catalogue = catalogue;

  sim::Simulation sim(s);
  const sim::DriverImage &image = sim.image();
  sim::Platform &p = sim.platform();
  fuzz::RecordServicePointers(sim);
  sim.Run("flash part selection", [&] { DRIVER_FN(image, SelectFlashPart)(); });
  fuzz::RequireCompleted(sim);
  for (const sim::Misuse &m : p.misuse) {
    if (m.text.rfind(kCatalogueNamesSfdpAsReadId, 0) != 0) fuzz::Fail("refused by the platform: " + m.text);
  }
  if (!p.bus.Strays().empty()) fuzz::Fail("stray access: " + p.bus.Strays().front());
  if (!p.memory.Live().empty()) fuzz::Fail("the selection kept an allocation");
  return 0;
}
