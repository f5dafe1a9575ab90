// The image entry in the report: each step the driver was seen in, and after a failed
// module entry what the finalisers withdrew and what the platform still holds for the
// driver.
#include <dlfcn.h>

#include "Host/Core/Areas.h"
#include "Host/Core/Report.h"
#include "Host/Core/Status.h"

namespace sim {
namespace {

bool EntryFailed(const Simulation &sim) { return sim.entryStatus && EFI_ERROR(*sim.entryStatus); }

// The service calls each finaliser step made, in order, with their status.
std::vector<std::pair<const EntryStep *, std::vector<std::string>>> FinaliserCalls(const Platform &p) {
  std::vector<std::pair<const EntryStep *, std::vector<std::string>>> out;
  const EntryStep *current = nullptr;
  for (const TraceEvent &e : p.trace.Events()) {
    if (e.kind == TraceKind::Note) {
      const EntryStep *step = nullptr;
      for (const EntryStep &s : EntrySteps()) {
        if (e.text == StepLabel(s)) step = &s;
      }
      if (step != nullptr || e.text.rfind("phase ", 0) == 0) current = nullptr;
      if (step != nullptr && step->kind == StepKind::Finaliser) {
        current = step;
        out.push_back({current, {}});
      }
    } else if (current != nullptr && e.kind == TraceKind::Call) {
      out.back().second.push_back(std::string(e.name) + " -> " + StatusName(e.status));
    }
  }
  return out;
}

std::string FunctionName(const void *fn) {
  Dl_info info{};
  if (fn != nullptr && dladdr(fn, &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
  return Hex(reinterpret_cast<uint64_t>(fn));
}

// What the platform holds for the driver once the image entry is over.
std::vector<std::string> StillHeld(const Simulation &sim) {
  const Platform &p = sim.platform();
  std::vector<std::string> held;
  const uint64_t base = sim.image().Base(), size = sim.image().Size();
  auto driverOwned = [&](const void *interface) {
    const auto a = reinterpret_cast<uint64_t>(interface);
    return (a >= base && a - base < size) || p.memory.Find(a) != nullptr;
  };
  for (const auto *db : {&p.protocols, &p.smmProtocols}) {
    for (const auto &[handle, entry] : db->All()) {
      if (!driverOwned(entry.interface)) continue;
      held.push_back(std::string(db == &p.protocols ? "protocol " : "SMM protocol ") + GuidText(entry.guid) +
                     (handle == p.imageHandle ? " on the image handle" : ""));
    }
  }
  for (UINTN i = 0; i < p.systemTable.NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &t = p.systemTable.ConfigurationTable[i];
    if (driverOwned(t.VendorTable)) held.push_back("configuration table " + GuidText(t.VendorGuid));
  }
  for (const auto &e : p.events.Open()) {
    if (e->phase.empty()) continue;
    held.push_back("event notifying " + FunctionName(reinterpret_cast<const void *>(e->notify)) + " (created during " +
                   e->phase + ")");
  }
  int64_t registered = 0;
  for (const auto &r : p.addressRegistrations) registered += r.registered ? 1 : -1;
  if (registered > 0) held.push_back(std::to_string(registered) + " registered address(es)");
  for (const auto &[address, a] : p.memory.Live()) {
    held.push_back(std::to_string(a.size) + " bytes of " + MemoryTypeName(a.memoryType) + " allocated during " +
                   a.phase);
  }
  return held;
}

}  // namespace

void EntryJson(const BootRun &run, nlohmann::json &j) {
  const Simulation &sim = *run.sim;
  nlohmann::json steps = nlohmann::json::array();
  for (const Platform::StepSeen &s : sim.platform().stepsSeen) {
    steps.push_back({{"step", StepLabel(*s.step)}, {"service_calls", s.calls}});
  }
  j["entry_steps"] = steps;
  if (!EntryFailed(sim)) return;
  nlohmann::json withdrew = nlohmann::json::array();
  for (const auto &[step, calls] : FinaliserCalls(sim.platform())) {
    withdrew.push_back({{"step", StepLabel(*step)}, {"calls", calls}});
  }
  j["finalisers"] = withdrew;
  j["still_held"] = StillHeld(sim);
}

void EntryText(const BootRun &run, std::ostream &out) {
  const Simulation &sim = *run.sim;
  out << "\nImage entry, step by step (service calls made):\n";
  // Every step that ran, also those that made no service call.
  const auto &seen = sim.platform().stepsSeen;
  for (const EntryStep &step : EntrySteps()) {
    uint32_t calls = 0;
    bool met = false;
    for (const Platform::StepSeen &s : seen) {
      if (s.step == &step) calls += s.calls, met = true;
    }
    const bool ran = met || (step.kind == StepKind::StartUp && sim.entryStatus) ||
                     (step.kind == StepKind::Finaliser && EntryFailed(sim));
    if (!ran) continue;
    out << "  " << StepLabel(step) << " (" << step.doing << "): ";
    if (met) {
      out << calls << "\n";
    } else {
      out << "none\n";
    }
  }
  if (!EntryFailed(sim)) return;
  out << "  the module entry failed with " << StatusName(*sim.entryStatus) << "; the finalisers made:\n";
  for (const auto &[step, calls] : FinaliserCalls(sim.platform())) {
    out << "    " << StepLabel(*step) << ":";
    for (const std::string &c : calls) out << "  " << c;
    out << "\n";
  }
  const std::vector<std::string> held = StillHeld(sim);
  out << "  what the platform still holds for the driver:" << (held.empty() ? " nothing" : "") << "\n";
  for (const std::string &h : held) out << "    " << h << "\n";
}

}  // namespace sim
