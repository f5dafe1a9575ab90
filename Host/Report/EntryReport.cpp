// The image entry in the report: each step the driver was seen in, and after a failed
// module entry what the finalisers withdrew and what the platform still holds for the
// driver.
#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include "Host/Platform/Areas.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

bool EntryFailed(const Simulation &sim) { return sim.entryStatus && EFI_ERROR(*sim.entryStatus); }

// The service calls each finaliser step made, in order, with their status. Once the
// image entry went off its plain path, every call names its step.
std::vector<std::pair<const EntryStep *, std::vector<std::string>>> FinaliserCalls(const Platform &p) {
  std::vector<std::pair<const EntryStep *, std::vector<std::string>>> out;
  for (const Platform::CallRecord &c : p.calls) {
    if (c.step == nullptr || c.step->kind != StepKind::Finaliser) continue;
    if (out.empty() || out.back().first != c.step) out.push_back({c.step, {}});
    out.back().second.push_back(std::string(c.service) + " -> " + StatusName(c.status));
  }
  return out;
}

// Whether a step ran: the sequences run in order, so every step before the one a boot
// stopped in ran, and the finalisers run only after a failed module entry.
bool Ran(const Simulation &sim, const EntryStep &s) {
  const EntryStep *stop = sim.abort && sim.abortPhase == Platform::kStartUpPhase ? sim.platform().step : nullptr;
  auto order = [](const EntryStep &e) { return static_cast<int>(e.kind) * 100 + e.number; };
  if (stop != nullptr) return order(s) <= order(*stop);
  if (!sim.entryStatus) return false;
  return s.kind != StepKind::Finaliser || EntryFailed(sim);
}

// A boot that stopped in start-up with no step learnt: the shipped image's calls name
// no step function (its steps are inlined into its entry; without a map it names none).
std::string StepsUnnamed(const Simulation &sim) {
  if (!sim.image().Shipped() || !sim.abort || sim.abortPhase != Platform::kStartUpPhase || sim.platform().step != nullptr) {
    return {};
  }
  return sim.image().HasNames() ? "the image's step functions are inlined into its entry: no call names its step"
                                : "the image has no map: no call names its step";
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
  for (const auto &[address, n] : RegisteredAddresses(p)) registered += n;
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
  for (const EntryStep &step : EntrySteps()) {
    if (Ran(sim, step)) steps.push_back(StepLabel(step));
  }
  j["entry_steps"] = steps;
  if (const std::string why = StepsUnnamed(sim); !why.empty()) j["entry_steps_unnamed"] = why;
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
  out << "\nImage entry, step by step:\n";
  for (const EntryStep &step : EntrySteps()) {
    if (Ran(sim, step)) out << "  " << StepLabel(step) << " (" << step.doing << ")\n";
  }
  if (const std::string why = StepsUnnamed(sim); !why.empty()) out << "  no step named: " << why << "\n";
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
