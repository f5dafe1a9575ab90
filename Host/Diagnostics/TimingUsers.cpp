// Other drivers using what the diagnostics library published, as their users would
// once the boot is over: the TSC frequency table (a pointer to one non-zero UINT64 in
// memory, the value of a table found already unchanged; none is owed when the current
// P-state gives no frequency) and the debug mask protocol
// on the driver's image handle (revision 0x10000, a GetDebugMask that refuses a null
// pointer, and a SetDebugMask whose low 32 bits GetDebugMask then answers).
#include <cstring>

#include "Host/Platform/Areas.h"
#include "Host/Platform/DriverCall.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/Diagnostics/Scenario.h"
#include "Host/Diagnostics/State.h"
#include "Protocol/DebugMask.h"

namespace sim {
namespace {

constexpr EFI_GUID kTscFrequencyTable = MakeGuid("DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687");
constexpr EFI_GUID kDebugMaskProtocol = MakeGuid("4C8A2451-C207-405B-9694-99EA13251341");
constexpr uint64_t kDebugMaskRevision = 0x10000;
constexpr const char *kGet = "DEBUG_MASK_PROTOCOL.GetDebugMask";
constexpr const char *kSet = "DEBUG_MASK_PROTOCOL.SetDebugMask";

// A peer is its own check; the text names what it found.
void Complain(Platform &p, MisuseId peer, const std::string &what) { p.Flag(peer, {}, what); }

void CheckTscTable(Simulation &sim, bool required) {
  Platform &p = sim.platform();
  const auto *table = static_cast<const uint64_t *>(p.FindConfigurationTable(kTscFrequencyTable));
  const std::optional<uint64_t> earlier = sim.scenario().Part<DiagnosticsSpec>().tscTable;
  if (table == nullptr) {
    if (required) Complain(p, MisuseId::TscUser, "TSC user: no TSC frequency table");
    return;
  }
  if (!earlier) {
    const uint64_t address = reinterpret_cast<uint64_t>(table);
    const Allocation *a = p.memory.Find(address);
    if (a == nullptr || address + 8 > a->address + a->size) {
      return Complain(p, MisuseId::TscUser, "TSC user: the TSC frequency table at " + Hex(address) + " is not memory");
    }
  }
  if (*table == 0) Complain(p, MisuseId::TscUser, "TSC user: the TSC frequency table holds 0 Hz");
  if (earlier && *table != *earlier) {
    Complain(p, MisuseId::TscUser, "TSC user: the TSC frequency table found at start-up now holds " + std::to_string(*table));
  }
}

// Calls into the driver: only while its image is loaded, after a successful entry. A
// call that does not return ends the end-of-boot run here: no answer of it is read.
void CheckDebugMask(Simulation &sim, bool required) {
  Platform &p = sim.platform();
  DEBUG_MASK_PROTOCOL *mask = nullptr;
  bool onImage = false;
  for (const auto &[handle, entry] : p.protocols.All()) {
    if (!SameGuid(entry.guid, kDebugMaskProtocol)) continue;
    mask = static_cast<DEBUG_MASK_PROTOCOL *>(entry.interface);
    onImage = handle == p.imageHandle;
  }
  if (mask == nullptr) {
    if (required) Complain(p, MisuseId::DebugMaskUser, "debug mask user: no debug mask protocol");
    return;
  }
  if (!onImage) Complain(p, MisuseId::DebugMaskUser, "debug mask user: the protocol is not on the driver's image handle");
  if (mask->Revision != kDebugMaskRevision) Complain(p, MisuseId::DebugMaskUser, "debug mask user: revision " + Hex(mask->Revision));
  if (CallDriverFromDxe(kGet, mask->GetDebugMask, mask, nullptr) != EFI_INVALID_PARAMETER) {
    Complain(p, MisuseId::DebugMaskUser, "debug mask user: GetDebugMask accepts a null pointer");
  }
  UINTN before = 0;
  if (CallDriverFromDxe(kGet, mask->GetDebugMask, mask, &before) != EFI_SUCCESS) {
    return Complain(p, MisuseId::DebugMaskUser, "debug mask user: GetDebugMask answers " + Hex(before) + ", not a 32-bit mask");
  }
  p.Part<DiagnosticsState>().debugMaskAnswer = before;
  if (before > 0xFFFFFFFFULL) {
    return Complain(p, MisuseId::DebugMaskUser, "debug mask user: GetDebugMask answers " + Hex(before) + ", not a 32-bit mask");
  }
  const UINTN probe = 0x1234567800000000ULL | (~before & 0xFFFFFFFFULL);
  UINTN after = 0;
  if (CallDriverFromDxe(kSet, mask->SetDebugMask, mask, probe) != EFI_SUCCESS ||
      CallDriverFromDxe(kGet, mask->GetDebugMask, mask, &after) != EFI_SUCCESS || after != (probe & 0xFFFFFFFFULL)) {
    Complain(p, MisuseId::DebugMaskUser, "debug mask user: after SetDebugMask(" + Hex(probe) + ") GetDebugMask answers " + Hex(after));
  }
  (void)CallDriverFromDxe(kSet, mask->SetDebugMask, mask, before);
}

// Whether the processor's current P-state gives a frequency the driver can publish: a
// divisor ID of 0, or a frequency that rounds to 0 MHz, gives none.
bool PstateGivesFrequency(const Platform &p) {
  const auto msr = [&](uint32_t index) {
    const auto it = p.bus.msrs.find(index);
    return it == p.bus.msrs.end() ? uint64_t{0} : it->second;
  };
  const uint64_t definition = msr(0xC0010064 + static_cast<uint32_t>(msr(0xC0010063) & 7));
  const uint64_t fid = definition & 0xFF, did = (definition >> 8) & 0x3F;
  return did != 0 && fid * 200 / did >= 50;
}

}  // namespace

void DiagnosticsEndOfBoot(Simulation &sim) {
  const bool required = sim.platform().injections.empty();
  CheckTscTable(sim, required && (sim.scenario().Part<DiagnosticsSpec>().tscTable || PstateGivesFrequency(sim.platform())));
  if (sim.entryStatus && !EFI_ERROR(*sim.entryStatus)) CheckDebugMask(sim, required);
}

}  // namespace sim
