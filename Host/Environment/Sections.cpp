// Scenario sections of the arrangements shared between drivers: the address
// registration protocol, the two lists and the heap HOBs.
#include "Host/Platform/Areas.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

void LoadAddressRegistration(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("address_registration");
  if (t == nullptr) return;
  if (auto v = r.PresenceOf(*t, "address_registration", "protocol")) s.shared.addressRegistration = *v;
}

void LoadLists(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("lists");
  if (t == nullptr) return;
  if (auto v = r.Bool(*t, "lists", "heap_list_present")) s.shared.heapListPresent = *v;
  if (auto v = r.Bool(*t, "lists", "shared_list_present")) s.shared.sharedListPresent = *v;
}

void LoadHeapHobs(ScenarioReader &r, Scenario &s) {
  const auto tables = r.TableArray("heap_hob");
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string path = "heap_hob[" + std::to_string(i) + "]";
    const toml::table &t = *tables[i];
    HeapHobSpec h;
    h.tag = static_cast<uint32_t>(i);
    if (auto v = r.String(t, path, "signature")) {
      if (v->size() != 4) r.Fail(KeyPath(path, "signature"), "expected 4 characters");
      h.signature = 0;
      for (int b = 3; b >= 0; --b) h.signature = (h.signature << 8) | static_cast<uint8_t>((*v)[b]);
    }
    if (auto v = r.Int(t, path, "tag", 0, 0xFFFFFFFF)) h.tag = static_cast<uint32_t>(*v);
    if (auto v = r.Int(t, path, "memory_kind", 0, 0xFF)) h.memoryKind = static_cast<uint8_t>(*v);
    if (auto v = r.Int(t, path, "import_flag", 0, 0xFF)) h.importFlag = static_cast<uint8_t>(*v);
    if (auto v = r.Bytes(t, path, "payload")) h.payload = *v;
    if (auto v = r.Int(t, path, "payload_size", 0, 0xFFFFFFFF)) h.payloadSize = static_cast<uint32_t>(*v);
    if (h.payload.size() + 40 > 0xFFF8) r.Fail(KeyPath(path, "payload"), "a HOB holds at most 0xFFD0 payload bytes");
    s.shared.heapHobs.push_back(std::move(h));
  }
}

}  // namespace

void LoadEnvironmentSections(ScenarioReader &r, Scenario &s) {
  LoadAddressRegistration(r, s);
  LoadLists(r, s);
  LoadHeapHobs(r, s);
}

}  // namespace sim
