// The report's diagnostics section: the TSC frequency and the configuration tables,
// the debug mask as GetDebugMask answers it, the halts with their post codes, and the
// debug messages.
#include "Host/Diagnostics/State.h"
#include "Host/Platform/Areas.h"

#include <nlohmann/json.hpp>

#include "Guid/TscFrequency.h"
#include "Host/Memory/RawMemory.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Library/DiagnosticsLib.h"
#include "Protocol/DebugMask.h"

namespace sim {
namespace {

// What GetDebugMask answered the debug mask user once the boot was over; the report
// itself calls no driver code. Why there is no answer, when there is none.
struct MaskSeen {
  std::optional<uint64_t> mask;
  const char *missing;
};

MaskSeen DebugMask(const BootRun &run) {
  const Platform &p = run.sim->platform();
  if (const auto answer = p.Part<DiagnosticsState>().debugMaskAnswer) return {answer, nullptr};
  void *iface = nullptr;
  const bool installed = !EFI_ERROR(p.protocols.HandleProtocol(p.imageHandle, gDebugMaskProtocolGuid, &iface)) &&
                         iface != nullptr;
  return {std::nullopt, installed ? "(its user got no answer)" : "(no debug mask protocol)"};
}

// The TSC frequency as the platform sees it: the 8 bytes of the TSC frequency table in
// the configuration tables (the driver's own, or the earlier driver's it took). Where
// there is none, it lies in no memory the platform handed out, or its memory went back
// at ExitBootServices, the value the driver's delays use is not visible.
struct TscSeen {
  std::optional<uint64_t> hz;
  std::string missing;  // why there is no value
};

TscSeen TscFrequency(const BootRun &run) {
  const Platform &p = run.sim->platform();
  const uint64_t at = reinterpret_cast<uint64_t>(p.FindConfigurationTable(gTscFrequencyTableGuid));
  if (at == 0) return {std::nullopt, "no TSC frequency table"};
  if (p.memory.InReclaimed(at) != nullptr) {
    return {std::nullopt, "the TSC frequency table lies in boot-services memory reclaimed at ExitBootServices"};
  }
  bool held = false;
  if (const Allocation *a = p.memory.Find(at)) held = at - a->address + sizeof(uint64_t) <= a->size;
  for (const auto &[start, size] : p.Objects()) held = held || (at >= start && at - start + sizeof(uint64_t) <= size);
  if (!held) return {std::nullopt, "the TSC frequency table at " + Hex(at) + " lies in no memory the platform handed out"};
  uint64_t hz = 0;
  RawCopy(&hz, reinterpret_cast<const void *>(at), sizeof hz);
  return {hz, {}};
}

}  // namespace

void DiagnosticsJson(const BootRun &run, nlohmann::json &j) {
  const Platform &p = run.sim->platform();
  const TscSeen tsc = TscFrequency(run);
  j["tsc_frequency"] = tsc.hz ? nlohmann::json(*tsc.hz) : nlohmann::json(nullptr);
  nlohmann::json tables = nlohmann::json::array();
  for (UINTN i = 0; i < p.systemTable.NumberOfTableEntries; ++i) {
    tables.push_back(GuidText(p.systemTable.ConfigurationTable[i].VendorGuid));
  }
  j["configuration_tables"] = tables;
  const MaskSeen seen = DebugMask(run);
  j["debug_mask"] = seen.mask ? nlohmann::json(Hex(*seen.mask, 8)) : nlohmann::json(nullptr);

  nlohmann::json halts = nlohmann::json::array();
  for (const Halt &h : p.Part<DiagnosticsState>().halts) {
    nlohmann::json shown = nlohmann::json::array();
    for (uint32_t v : h.port80) shown.push_back(Hex(v, 8));
    halts.push_back({{"code", Hex(h.code, 8)}, {"port80", shown}, {"continued", h.continued}});
  }
  j["halts"] = halts;

  nlohmann::json messages = nlohmann::json::array();
  for (const DebugMessage &m : p.Part<DiagnosticsState>().debugMessages) messages.push_back({{"level", Hex(m.level)}, {"text", m.text}});
  j["debug_messages"] = messages;
}

void DiagnosticsText(const BootRun &run, std::ostream &out) {
  const Platform &p = run.sim->platform();
  out << "Timing and diagnostics:\n";
  const TscSeen tsc = TscFrequency(run);
  out << "  TSC frequency: "
      << (tsc.hz ? std::to_string(*tsc.hz) + " Hz" : tsc.missing + " (the driver's own value is not visible)") << "\n";
  out << "  configuration tables:";
  for (UINTN i = 0; i < p.systemTable.NumberOfTableEntries; ++i) {
    out << " " << GuidText(p.systemTable.ConfigurationTable[i].VendorGuid);
  }
  out << "\n";
  const MaskSeen seen = DebugMask(run);
  out << "  debug mask: " << (seen.mask ? Hex(*seen.mask, 8) : std::string(seen.missing)) << "\n";
  for (const Halt &h : p.Part<DiagnosticsState>().halts) {
    out << "  halt " << Hex(h.code, 8) << (h.continued ? " (continued)" : "") << ", port 0x80 showed:";
    for (uint32_t v : h.port80) out << " " << Hex(v, 8);
    out << "\n";
  }
  for (const DebugMessage &m : p.Part<DiagnosticsState>().debugMessages) out << "  debug [" << Hex(m.level) << "] " << m.text << "\n";
}

}  // namespace sim
