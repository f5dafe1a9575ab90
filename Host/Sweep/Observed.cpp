#include "Host/Sweep/Observed.h"

#include "Guid/BootScript.h"
#include "Guid/PcdTokenSpaces.h"

namespace sim {

std::optional<uint64_t> FlashBase(const Platform &p) {
  for (const auto &[base, size, name] : p.bus.Memories()) {
    if (name == "the memory-mapped flash") return base;
  }
  return std::nullopt;
}

std::vector<EFI_GUID> ProtocolsOn(const ProtocolDatabase &db, EFI_HANDLE handle) {
  std::vector<EFI_GUID> guids;
  if (const HandleRecord *r = db.Record(handle)) {
    for (const ProtocolEntry &e : r->protocols) guids.push_back(e.guid);
  }
  return guids;
}

std::vector<std::pair<uint64_t, uint64_t>> BootScriptPcds(const Platform &p) {
  std::vector<std::pair<uint64_t, uint64_t>> values;
  for (uint64_t token : {PCD_BOOT_SCRIPT_STATE_ADDRESS, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS}) {
    if (const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token)) values.emplace_back(token, e->value);
  }
  return values;
}

}  // namespace sim
