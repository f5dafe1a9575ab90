// The PCI configuration header the controllers' PCI I/O answers: any 64 bytes, most
// with AMD's vendor ID and one of the driver's device IDs or a neighbour of them, on a
// board that also has a controller whose reads fail and a handle without PCI I/O. For
// each controller and instance 0 to 2, Query answers exactly for the supported
// controllers, and each answer is handed back with nothing kept or flagged.
#include "FuzzHarness.h"
#include "Host/Display/GraphicsDriver.h"
#include "Protocol/PciIo.h"
#include "Host/Display/Scenario.h"

namespace {

constexpr size_t kHeader = 64;
constexpr uint16_t kDevices[] = {0x1636, 0x1638, 0x164C, 0x1637, 0x164D, 0x1635};

sim::Scenario FuzzScenario() {
  sim::Scenario s = sim::DefaultScenario();
  s.name = "fuzz-pci-header";
  s.Part<sim::DisplaySpec>().pci.push_back({"second", 0x1002, 0x1638, 0x030000, false, true});
  s.Part<sim::DisplaySpec>().pci.push_back({"failing", 0x1002, 0x1636, 0x030000, true, true});
  s.Part<sim::DisplaySpec>().pci.push_back({"no-pci-io", 0x1002, 0x1636, 0x030000, false, false});
  return s;
}

// The header the model answers from lies right after its protocol.
uint8_t *HeaderOf(sim::Platform &p, EFI_HANDLE handle) {
  void *iface = nullptr;
  if (EFI_ERROR(p.protocols.HandleProtocol(handle, gEfiPciIoProtocolGuid, &iface))) return nullptr;
  return static_cast<uint8_t *>(iface) + sizeof(EFI_PCI_IO_PROTOCOL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const sim::Scenario scenario = FuzzScenario();
  static fuzz::BootedPlatform platform(scenario);
  sim::Simulation &sim = platform.Next();
  sim::Platform &p = sim.platform();
  fuzz::InputReader in(data, size);
  for (size_t i = 0; i < p.Part<sim::DisplayState>().controllers.size(); ++i) {
    const sim::PciControllerSpec &spec = scenario.Part<sim::DisplaySpec>().pci[i];
    uint8_t *header = HeaderOf(p, p.Part<sim::DisplayState>().controllers[i].handle);
    bool supported = false;
    if (header != nullptr) {
      const uint8_t steer = in.U8();
      std::vector<uint8_t> bytes = in.Bytes(kHeader);
      bytes.resize(kHeader, 0xFF);
      if ((steer & 1) == 0) fuzz::Put<uint16_t>(bytes, 0, 0x1002);
      if ((steer & 2) == 0) fuzz::Put<uint16_t>(bytes, 2, kDevices[(steer >> 2) % std::size(kDevices)]);
      std::memcpy(header, bytes.data(), kHeader);
      const uint16_t device = fuzz::Get<uint16_t>(bytes, 2);
      supported = !spec.configReadFails && fuzz::Get<uint16_t>(bytes, 0) == 0x1002 &&
                  (device == 0x1636 || device == 0x1638 || device == 0x164C);
    }
    for (uint64_t instance = 0; instance <= 2; ++instance) {
      const size_t liveBefore = p.memory.Live().size();
      const size_t misuseBefore = p.misuse.size();
      sim::QueryRecord q = sim::Query(sim, p.Part<sim::DisplayState>().controllers[i].handle, instance, spec.name);
      fuzz::RequireCompleted(sim);
      const bool answered = q.status == EFI_SUCCESS;
      if (!supported && q.status != EFI_NOT_FOUND) {
        fuzz::Fail(spec.name + " is not supported, yet Query answered " + sim::StatusName(q.status));
      }
      if (supported && instance == 0 && !answered) fuzz::Fail(spec.name + " is supported, yet instance 0 answered " + sim::StatusName(q.status));
      if (instance == 2 && answered) fuzz::Fail("instance 2 answered");
      if (answered && sim::Respond(sim, q) != EFI_SUCCESS) fuzz::Fail("Response refused the block");
      fuzz::RequireCompleted(sim);
      if (p.memory.Live().size() != liveBefore) fuzz::Fail("a Query/Response pair kept an allocation");
      fuzz::RequireClean(sim, misuseBefore);
    }
  }
  return 0;
}
