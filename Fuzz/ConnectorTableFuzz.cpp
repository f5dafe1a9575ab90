// The display connector table of the platform information block. The platform's own
// firmware produces it, so the table keeps its one structural guarantee: a last entry
// carrying the end flag. Everything else (flags, types, length) is free. The six IDs
// must be display IDs of the three types the table can produce, or empty slots.
#include "FuzzHarness.h"
#include "Protocol/PlatformInfo.h"
#include "Host/Display/Scenario.h"

namespace {

std::vector<uint8_t> gBlock;

VOID *EFIAPI FuzzInfoBlock(PLATFORM_INFO_PROTOCOL *, UINT32 signature) {
  return signature == DISPLAY_INFO_SIGNATURE ? gBlock.data() : nullptr;
}

sim::Scenario FuzzScenario() {
  sim::Scenario s = sim::DefaultScenario();
  s.name = "fuzz-connector-table";
  s.displayPolicyOverride = false;
  s.Part<sim::DisplaySpec>().platformInfo = sim::PlatformInfoSpec{true, {{DISPLAY_CONNECTOR_LAST_ENTRY, 1}}};
  return s;
}

// The platform's protocol answers the fuzzed block from now on.
void AnswerFuzzedBlock(sim::Simulation &sim) {
  void *iface = nullptr;
  if (EFI_ERROR(sim.platform().protocols.Locate(gPlatformInfoProtocolGuid, nullptr, &iface))) {
    fuzz::Fail("no platform information protocol");
  }
  static_cast<PLATFORM_INFO_PROTOCOL *>(iface)->GetInfoBlock = FuzzInfoBlock;
}

bool IsTableId(uint32_t id) {
  if (id == 0) return true;
  const uint32_t type = (id >> 8) & 0xF;
  return (id & 0xFFFFF0F0U) == 0x80010000U && (type == 1 || type == 3 || type == 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::BootedPlatform platform(FuzzScenario(), AnswerFuzzedBlock);
  sim::Simulation &sim = platform.Next();
  constexpr size_t kEntry = sizeof(PLATFORM_DISPLAY_CONNECTOR);
  const size_t entries = size / kEntry + 1;
  // A fresh, exactly sized block: a walk past the table's end is an overflow the
  // sanitizer sees.
  gBlock = std::vector<uint8_t>(DISPLAY_CONNECTOR_TABLE_OFFSET + entries * kEntry);
  if (size != 0) std::memcpy(gBlock.data() + DISPLAY_CONNECTOR_TABLE_OFFSET, data, size);
  const uint32_t last = DISPLAY_CONNECTOR_LAST_ENTRY;
  std::memcpy(gBlock.data() + DISPLAY_CONNECTOR_TABLE_OFFSET + (entries - 1) * kEntry, &last, 4);

  const sim::QueryRecord q = fuzz::QueryAndRespond(sim);
  for (uint32_t id : fuzz::DisplayIds(q)) {
    if (!IsTableId(id)) fuzz::Fail("display ID " + sim::Hex(id) + " the table cannot produce");
  }
  return 0;
}
