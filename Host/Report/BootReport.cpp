// The report's core: the boot's outcome, the entry status, the graphics driver's
// queries with their blocks, leaks and stray accesses.
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Host/Platform/Areas.h"
#include "Host/Platform/Faults.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

std::vector<uint32_t> DisplayIds(const QueryRecord &q) {
  std::vector<uint32_t> ids;
  if (q.instance != 0 || q.blockBytes.size() < 28) return ids;
  for (int i = 0; i < 6; ++i) {
    uint32_t id;
    std::memcpy(&id, q.blockBytes.data() + 4 + 4 * i, 4);
    ids.push_back(id);
  }
  return ids;
}

bool HasBlock(const QueryRecord &q) { return q.status == EFI_SUCCESS && !q.blockBytes.empty(); }

// Query leaves these in the out-parameters: a value still there was never written.
bool GuidWritten(const QueryRecord &q) { return reinterpret_cast<uint64_t>(q.typeGuid) != kNotWrittenByDriver; }

nlohmann::json BlockPointerJson(const QueryRecord &q) {
  if (reinterpret_cast<uint64_t>(q.block) == kNotWrittenByDriver) return "not written";
  return PointerJson(q.block);
}

// The controller each query was asked on, found by its handle.
class Controllers {
 public:
  explicit Controllers(const Platform &p) {
    for (const auto &c : p.controllers) byHandle_.emplace(c.handle, &c);
  }
  const Platform::Controller *Of(const QueryRecord &q) const {
    const auto it = byHandle_.find(q.controllerHandle);
    return it == byHandle_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<EFI_HANDLE, const Platform::Controller *> byHandle_;
};

// One list per kind of judge; what the by-design table allows is listed apart.
void MisuseJson(const Platform &p, nlohmann::json &j) {
  nlohmann::json lists[3] = {nlohmann::json::array(), nlohmann::json::array(), nlohmann::json::array()};
  nlohmann::json allowed = nlohmann::json::array();
  for (const Misuse &m : p.misuse) {
    nlohmann::json e = {{"text", m.text}, {"phase", m.phase}, {"caller", m.caller}};
    if (m.allowedBecause) {
      e["kind"] = MisuseKindName(m.kind);
      e["reason"] = m.allowedBecause;
      e["step"] = m.prescribedBy;
      allowed.push_back(e);
    } else {
      lists[static_cast<int>(m.kind)].push_back(e);
    }
  }
  j["firmware_misuse"] = lists[static_cast<int>(MisuseKind::Firmware)];
  j["device_misuse"] = lists[static_cast<int>(MisuseKind::Device)];
  j["peer_complaints"] = lists[static_cast<int>(MisuseKind::Peer)];
  j["allowed_by_design"] = allowed;
  if (p.bootServicesEnded) {
    nlohmann::json reclaimed = nlohmann::json::array();
    for (const Platform::ReclaimedPointer &r : p.pointersIntoReclaimed) {
      reclaimed.push_back({{"what", r.what}, {"address", Hex(r.address)}});
    }
    j["pointing_into_reclaimed_memory"] = reclaimed;
  }
}

// Each tamper: what it names, when it was due, and what it found and wrote.
nlohmann::json TampersJson(const Platform &p) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < p.tampers.size(); ++i) {
    const TamperSpec &t = p.tampers[i];
    const TamperRecord &r = p.tamperRecords[i];
    nlohmann::json e = {{"target", t.target}, {"offset", t.offset}, {"bytes", HexBytes(t.bytes.data(), t.bytes.size())}};
    if (t.target == "pcd") e["pcd"] = {{"space", GuidText(t.space)}, {"token", Hex(t.token)}};
    if (t.target == "variable") e["variable"] = {{"name", std::string(t.name.begin(), t.name.end())}, {"guid", GuidText(t.guid)}};
    if (t.afterEvent.empty()) {
      e["during"] = {{"service", t.service}, {"call", t.call},
                     {"caller", t.caller.empty() ? nlohmann::json(nullptr) : nlohmann::json(t.caller)}};
    } else {
      e["after"] = t.afterEvent;
    }
    e["applied"] = r.applied;
    if (r.applied) {
      e["phase"] = r.phase;
      e["address"] = Hex(r.address);
      e["before"] = HexBytes(r.before.data(), r.before.size());
      e["after_bytes"] = HexBytes(r.after.data(), r.after.size());
    } else {
      e["not_applied_because"] = r.attempted ? r.missed : "its moment never came";
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void CoreJson(const BootRun &run, nlohmann::json &j) {
  const Simulation &sim = *run.sim;
  j["scenario"] = sim.scenario().name;
  j["driver_image"] = VariantFileName(sim.scenario().displayPolicyOverride ? DriverVariant::Override
                                                                            : DriverVariant::NoOverride);
  j["outcome"] = sim.abort ? OutcomeName(sim.abort->outcome) : "completed";
  if (sim.abort) {
    j["abort"] = {{"phase", sim.abortPhase}, {"detail", sim.abort->detail}};
    if (!sim.abortStep.empty()) j["abort"]["step"] = sim.abortStep;
    if (sim.abort->faultAddress) j["abort"]["fault_address"] = Hex(sim.abort->faultAddress);
  }
  j["entry_status"] = sim.entryStatus ? nlohmann::json(StatusName(*sim.entryStatus)) : nlohmann::json(nullptr);
  EntryJson(run, j);

  nlohmann::json queries = nlohmann::json::array();
  const Controllers controllers(sim.platform());
  for (const QueryRecord &q : run.queries) {
    nlohmann::json e;
    e["controller"] = q.controller;
    if (const Platform::Controller *c = controllers.Of(q)) {
      e["vendor"] = Hex(c->vendor, 4);
      e["device"] = Hex(c->device, 4);
    }
    e["instance"] = q.instance;
    e["status"] = q.called ? nlohmann::json(StatusName(q.status)) : nlohmann::json(nullptr);
    const bool guidValid = q.typeGuid != nullptr && GuidWritten(q);
    e["parameter_type_guid"] = guidValid ? nlohmann::json(GuidText(*q.typeGuid)) : nlohmann::json(nullptr);
    e["block_pointer"] = BlockPointerJson(q);
    e["block_size"] = q.blockSize;
    e["block_hex"] = HasBlock(q) ? nlohmann::json(HexBytes(q.blockBytes.data(), q.blockBytes.size()))
                                 : nlohmann::json(nullptr);
    if (HasBlock(q)) e["block_memory_type"] = MemoryTypeName(q.blockMemoryType);
    if (q.instance == 0 && HasBlock(q)) {
      nlohmann::json ids = nlohmann::json::array();
      for (uint32_t id : DisplayIds(q)) ids.push_back(Hex(id, 8));
      e["display_ids"] = ids;
    }
    if (q.instance == 1 && HasBlock(q) && q.blockBytes.size() > 8) e["setting_value"] = q.blockBytes[8];
    e["response_status"] = q.responseStatus ? nlohmann::json(StatusName(*q.responseStatus)) : nlohmann::json(nullptr);
    queries.push_back(e);
  }
  j["queries"] = queries;
  j["events"] = run.eventsDriven;

  nlohmann::json leaks = nlohmann::json::array();
  for (const Leak &l : run.leaks) {
    leaks.push_back({{"address", Hex(l.address)},
                     {"size", l.size},
                     {"memory_type", MemoryTypeName(l.memoryType)},
                     {"allocated_during", l.phase}});
  }
  j["leaks"] = leaks;
  j["stray_accesses"] = sim.platform().bus.Strays();
  nlohmann::json unfired = nlohmann::json::array();
  for (const FaultSpec &f : UnfiredFaults(sim.platform())) {
    unfired.push_back({{"service", f.service}, {"call", f.call}, {"status", StatusName(f.status)},
                       {"caller", f.caller.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.caller)}});
  }
  j["unfired_faults"] = unfired;
  j["tampers"] = TampersJson(sim.platform());
  MisuseJson(sim.platform(), j);
}

void CoreText(const BootRun &run, std::ostream &out) {
  const Simulation &sim = *run.sim;
  out << "DisplayConfigDxe on \"" << sim.scenario().name << "\"";
  if (!sim.scenario().description.empty()) out << " - " << sim.scenario().description;
  out << "\n";
  out << "  image: " << VariantFileName(sim.scenario().displayPolicyOverride ? DriverVariant::Override
                                                                            : DriverVariant::NoOverride)
      << " (PcdDisplayPolicyOverride " << (sim.scenario().displayPolicyOverride ? "TRUE" : "FALSE") << ")\n";
  out << "  entry status: " << (sim.entryStatus ? StatusName(*sim.entryStatus) : std::string("(no return)")) << "\n";
  if (sim.abort) {
    out << "  BOOT " << OutcomeName(sim.abort->outcome) << " during " << sim.abortPhase
        << (sim.abortStep.empty() ? "" : ", in " + sim.abortStep) << ": " << sim.abort->detail << "\n";
    const auto &events = sim.platform().trace.Events();
    const size_t from = events.size() > 12 ? events.size() - 12 : 0;
    out << "  last things the driver touched:\n";
    for (size_t i = from; i < events.size(); ++i) out << "    " << Trace::Format(events[i]) << "\n";
  }

  EntryText(run, out);

  out << "\nQueries (as the graphics driver):\n";
  if (run.queries.empty()) {
    out << (sim.entryStatus && !EFI_ERROR(*sim.entryStatus) && !const_cast<Simulation &>(sim).ConfigurationProtocol()
                ? "  none: the driver installed no configuration protocol\n"
                : "  none\n");
  }
  const Controllers controllers(sim.platform());
  for (const QueryRecord &q : run.queries) {
    out << "  " << q.controller;
    if (const Platform::Controller *c = controllers.Of(q)) {
      out << " (" << Hex(c->vendor, 4) << ":" << Hex(c->device, 4) << ")";
    }
    out << " instance " << q.instance << ": "
        << (q.called ? StatusName(q.status) : std::string("not asked: no configuration protocol installed"));
    if (q.status == EFI_SUCCESS && q.typeGuid != nullptr && GuidWritten(q)) out << ", type " << GuidText(*q.typeGuid);
    if (HasBlock(q)) out << ", " << q.blockSize << "-byte block in " << MemoryTypeName(q.blockMemoryType);
    if (q.responseStatus) out << "; Response " << StatusName(*q.responseStatus);
    out << "\n";
    if (q.instance == 0 && HasBlock(q)) {
      int slot = 0;
      for (uint32_t id : DisplayIds(q)) out << "      " << slot++ << ": " << Hex(id, 8) << "  " << DisplayIdName(id) << "\n";
    }
    if (q.instance == 1 && HasBlock(q) && q.blockBytes.size() > 8) {
      out << "      setting value " << unsigned(q.blockBytes[8]) << "\n";
    }
  }
  if (!run.eventsDriven.empty()) {
    out << "\nBoot events driven:";
    for (const auto &e : run.eventsDriven) out << " " << e;
    out << "\n";
  }
  const Platform &p = sim.platform();
  if (!p.tampers.empty()) out << "\nMemory others changed ([[tamper]]):\n";
  for (size_t i = 0; i < p.tampers.size(); ++i) {
    const TamperRecord &r = p.tamperRecords[i];
    out << "  " << TamperText(p.tampers[i]) << ": ";
    if (r.applied) {
      out << "applied in " << r.phase << " at " << Hex(r.address) << ", " << HexBytes(r.before.data(), r.before.size())
          << " -> " << HexBytes(r.after.data(), r.after.size()) << "\n";
    } else {
      out << "never applied" << (r.missed.empty() ? "" : ": " + r.missed) << "\n";
    }
  }
}

// Last, so that what went wrong is what a reader sees at the end.
void ProblemsText(const BootRun &run, std::ostream &out) {
  out << "Leaks: " << (run.leaks.empty() ? "none" : std::to_string(run.leaks.size())) << "\n";
  for (const Leak &l : run.leaks) {
    out << "  " << l.size << " bytes of " << MemoryTypeName(l.memoryType) << " at " << Hex(l.address)
        << ", allocated during " << l.phase << "\n";
  }
  const auto &strays = run.sim->platform().bus.Strays();
  if (!strays.empty()) {
    out << "Accesses outside the platform's map:\n";
    for (const auto &s : strays) out << "  " << s << "\n";
  }
  const std::vector<FaultSpec> unfired = UnfiredFaults(run.sim->platform());
  if (!unfired.empty()) out << "Faults that never fired (the boot made no such call):\n";
  for (const FaultSpec &f : unfired) out << "  " << FaultText(f) << "\n";
  const std::vector<size_t> unapplied = UnappliedTampers(run.sim->platform());
  if (!unapplied.empty()) out << "Tampers that never applied:\n";
  for (size_t i : unapplied) {
    const TamperRecord &r = run.sim->platform().tamperRecords[i];
    out << "  " << TamperText(run.sim->platform().tampers[i]) << ": "
        << (r.attempted ? r.missed : std::string("its moment never came")) << "\n";
  }
  const Platform &p = run.sim->platform();
  if (p.bootServicesEnded) {
    out << "Pointing into boot-services memory reclaimed at ExitBootServices: "
        << (p.pointersIntoReclaimed.empty() ? "nothing" : std::to_string(p.pointersIntoReclaimed.size())) << "\n";
    for (const Platform::ReclaimedPointer &r : p.pointersIntoReclaimed) out << "  " << r.what << " at " << Hex(r.address) << "\n";
  }
  const std::vector<Misuse> &flagged = p.misuse;
  if (!flagged.empty()) out << "Misuse flagged:\n";
  for (const Misuse &m : flagged) {
    out << "  " << MisuseKindName(m.kind) << ": " << m.text << " (during " << m.phase
        << (m.caller.empty() ? "" : ", in " + m.caller) << ")";
    if (m.allowedBecause) out << " - allowed by design: " << m.allowedBecause << " (" << m.prescribedBy << ")";
    out << "\n";
  }
}

}  // namespace sim
