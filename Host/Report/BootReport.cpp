// The report's core: the boot's outcome, the entry status, what the areas' peers asked
// after the entry, leaks and stray accesses.

#include <nlohmann/json.hpp>

#include "Host/Platform/Areas.h"
#include "Host/Platform/Faults.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"

namespace sim {

std::string UnnamedCaller(const Simulation &sim, const std::string &caller) {
  if (caller.empty() || sim.image().HasNames()) return {};
  return "the image has no map to name its functions: its callers are image offsets, none of them \"" + caller +
         "\" (give the map with --map)";
}

namespace {

// What the platform itself did against the firmware's rules: noted, never the driver's.
std::vector<std::string> PlatformNotes(const Platform &p) {
  std::vector<std::string> notes;
  if (const auto &g = p.events.givenTooHigh) {
    notes.push_back("the platform ran the image entry at TPL " + std::to_string(g->given) + ", above the " +
                    std::to_string(g->highest) + " that " + g->service + " allows (its first such call, during " +
                    g->phase + "); the driver's calls at the level it was handed are not charged to it");
  }
  return notes;
}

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
  if (const std::vector<std::string> notes = PlatformNotes(p); !notes.empty()) j["platform_notes"] = notes;
  if (p.bootServicesEnded) {
    nlohmann::json reclaimed = nlohmann::json::array();
    for (const Platform::ReclaimedPointer &r : p.pointersIntoReclaimed) {
      reclaimed.push_back({{"what", r.what}, {"address", Hex(r.address)}});
    }
    j["pointing_into_reclaimed_memory"] = reclaimed;
  }
}

// Why a tamper never applied.
std::string TamperMissed(const Simulation &sim, size_t i) {
  const TamperRecord &r = sim.platform().tamperRecords[i];
  if (r.attempted) return r.missed;
  const std::string unnamed = UnnamedCaller(sim, sim.platform().tampers[i].caller);
  return unnamed.empty() ? "its moment never came" : unnamed;
}

// Each tamper: what it names, when it was due, and what it found and wrote.
nlohmann::json TampersJson(const Simulation &sim) {
  const Platform &p = sim.platform();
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
      e["not_applied_because"] = TamperMissed(sim, i);
    }
    out.push_back(std::move(e));
  }
  return out;
}


const char *TrueFalse(bool b) { return b ? "TRUE" : "FALSE"; }

// The file that ran, and its PcdDisplayPolicyOverride as its behaviour showed it.
struct ImageRecord {
  std::string file, sha256, build;
  uint64_t size;
  std::optional<bool> policy;
  bool scenarioPolicy;
  bool Disagrees() const { return policy && *policy != scenarioPolicy; }
};

ImageRecord RecordOf(const Simulation &sim) {
  const DriverImage &image = sim.image();
  const std::string &path = image.Path();
  return {path.substr(path.rfind('/') + 1), image.FileSha256(), image.Shipped() ? "shipped image" : "host build",
          image.FileSize(), PolicySeen(sim.platform()), sim.scenario().displayPolicyOverride};
}

}  // namespace

void CoreJson(const BootRun &run, nlohmann::json &j) {
  const Simulation &sim = *run.sim;
  j["scenario"] = sim.scenario().name;
  const ImageRecord image = RecordOf(sim);
  j["driver_image"] = {{"file", image.file},
                       {"build", image.build},
                       {"size", image.size},
                       {"sha256", image.sha256},
                       {"policy_override", image.policy ? nlohmann::json(*image.policy) : nlohmann::json(nullptr)},
                       {"scenario_policy_override", image.scenarioPolicy},
                       {"policy_disagrees", image.Disagrees()}};
  j["outcome"] = sim.abort ? OutcomeName(sim.abort->outcome) : "completed";
  if (sim.abort) {
    j["abort"] = {{"phase", sim.abortPhase}, {"detail", sim.abort->detail}};
    if (!sim.abortStep.empty()) j["abort"]["step"] = sim.abortStep;
    if (!sim.abortCallback.empty()) j["abort"]["callback"] = sim.abortCallback;
    if (sim.abort->faultAddress) j["abort"]["fault_address"] = Hex(sim.abort->faultAddress);
  }
  j["entry_status"] = sim.entryStatus ? nlohmann::json(StatusName(*sim.entryStatus)) : nlohmann::json(nullptr);
  EntryJson(run, j);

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
    if (const std::string why = UnnamedCaller(sim, f.caller); !why.empty()) unfired.back()["not_fired_because"] = why;
  }
  j["unfired_faults"] = unfired;
  j["tampers"] = TampersJson(sim);
  MisuseJson(sim.platform(), j);
}

void CoreText(const BootRun &run, std::ostream &out) {
  const Simulation &sim = *run.sim;
  out << "DisplayConfigDxe on \"" << sim.scenario().name << "\"";
  if (!sim.scenario().description.empty()) out << " - " << sim.scenario().description;
  out << "\n";
  const ImageRecord image = RecordOf(sim);
  out << "  image: " << image.file << " (" << image.build << ", " << image.size << " bytes, SHA-256 " << image.sha256
      << "), PcdDisplayPolicyOverride "
      << (image.policy ? std::string(TrueFalse(*image.policy)) + " as its display list showed"
                       : std::string("not seen: no display list was filled"))
      << "\n";
  if (image.Disagrees()) {
    out << "  the scenario's PcdDisplayPolicyOverride " << TrueFalse(image.scenarioPolicy) << " disagrees with the image's "
        << TrueFalse(*image.policy) << ": the results are the image's\n";
  }
  out << "  entry status: " << (sim.entryStatus ? StatusName(*sim.entryStatus) : std::string("(no return)")) << "\n";
  if (sim.abort) {
    out << "  BOOT " << OutcomeName(sim.abort->outcome) << " during " << sim.abortPhase
        << (sim.abortStep.empty() ? "" : ", in " + sim.abortStep)
        << (sim.abortCallback.empty() ? "" : ", in " + sim.abortCallback) << ": " << sim.abort->detail << "\n";
    const auto &events = sim.platform().trace.Events();
    const size_t from = events.size() > 12 ? events.size() - 12 : 0;
    out << "  last things the driver touched:\n";
    for (size_t i = from; i < events.size(); ++i) out << "    " << Trace::Format(events[i]) << "\n";
  }

  EntryText(run, out);

  for (size_t i = 0; i < AreaCount(); ++i) {
    if (Areas()[i].afterEntryText != nullptr) Areas()[i].afterEntryText(run, out);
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
  for (const FaultSpec &f : unfired) {
    const std::string why = UnnamedCaller(*run.sim, f.caller);
    out << "  " << FaultText(f) << (why.empty() ? "" : ": " + why) << "\n";
  }
  const std::vector<size_t> unapplied = UnappliedTampers(run.sim->platform());
  if (!unapplied.empty()) out << "Tampers that never applied:\n";
  for (size_t i : unapplied) out << "  " << TamperText(run.sim->platform().tampers[i]) << ": " << TamperMissed(*run.sim, i) << "\n";
  const Platform &p = run.sim->platform();
  if (p.bootServicesEnded) {
    out << "Pointing into boot-services memory reclaimed at ExitBootServices: "
        << (p.pointersIntoReclaimed.empty() ? "nothing" : std::to_string(p.pointersIntoReclaimed.size())) << "\n";
    for (const Platform::ReclaimedPointer &r : p.pointersIntoReclaimed) out << "  " << r.what << " at " << Hex(r.address) << "\n";
  }
  const std::vector<std::string> notes = PlatformNotes(p);
  if (!notes.empty()) out << "The platform's own doing (not the driver's):\n";
  for (const std::string &n : notes) out << "  " << n << "\n";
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
