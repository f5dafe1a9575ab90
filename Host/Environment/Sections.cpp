// Scenario sections of the arrangements shared between drivers: the address
// registration protocol, the two lists and the heap HOBs.
#include "Host/Environment/Scenario.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

void LoadAddressRegistration(ScenarioReader &r, SharedSpec &shared) {
  ScenarioSection sec = r.Section("address_registration");
  if (!sec) return;
  sec.PresenceOf("protocol", shared.addressRegistration);
}

void LoadLists(ScenarioReader &r, SharedSpec &shared) {
  ScenarioSection sec = r.Section("lists");
  if (!sec) return;
  sec.Bool("heap_list_present", shared.heapListPresent);
  sec.Bool("shared_list_present", shared.sharedListPresent);
}

void LoadHeapHobs(ScenarioReader &r, SharedSpec &shared) {
  const ScenarioTables tables = r.Sections("heap_hob");
  for (size_t i = 0; i < tables.size(); ++i) {
    ScenarioSection sec = tables[i];
    HeapHobSpec h;
    h.tag = static_cast<uint32_t>(i);
    if (auto v = sec.String("signature")) {
      if (v->size() != 4) sec.Fail("signature", "expected 4 characters");
      h.signature = 0;
      for (int b = 3; b >= 0; --b) h.signature = (h.signature << 8) | static_cast<uint8_t>((*v)[b]);
    }
    sec.Int("tag", h.tag, 0, 0xFFFFFFFF);
    sec.Int("memory_kind", h.memoryKind, 0, 0xFF);
    sec.Int("import_flag", h.importFlag, 0, 0xFF);
    sec.Bytes("payload", h.payload);
    sec.Int("payload_size", h.payloadSize, 0, 0xFFFFFFFF);
    if (h.payload.size() + 40 > 0xFFF8) sec.Fail("payload", "a HOB holds at most 0xFFD0 payload bytes");
    shared.heapHobs.push_back(std::move(h));
  }
}

}  // namespace

void LoadEnvironmentSections(ScenarioReader &r, Scenario &s) {
  SharedSpec &shared = s.Part<SharedSpec>();
  LoadAddressRegistration(r, shared);
  LoadLists(r, shared);
  LoadHeapHobs(r, shared);
}

}  // namespace sim
