#include "Host/Sweep/Sweep.h"

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>

#include "Guid/BootScript.h"
#include "Guid/PcdTokenSpaces.h"
#include "Host/Core/Status.h"
#include "Protocol/Pcd.h"
#include "Protocol/PlatformToDriverConfiguration.h"

namespace sim {
namespace {

// How each service fails on a real firmware when called correctly: allocations run out
// of memory, lookups find nothing, registrations run out of resources, devices report
// an error. Services that cannot fail when used correctly are not failed at all.
struct FailureRule {
  const char *service;
  std::optional<uint64_t> status;
};
const FailureRule kFailureRules[] = {
    {"AllocatePool", EFI_OUT_OF_RESOURCES},
    {"AllocatePages", EFI_OUT_OF_RESOURCES},
    {"SmmAllocatePool", EFI_OUT_OF_RESOURCES},
    {"SmmAllocatePages", EFI_OUT_OF_RESOURCES},
    {"LocateProtocol", EFI_NOT_FOUND},
    {"SmmLocateProtocol", EFI_NOT_FOUND},
    {"HandleProtocol", EFI_UNSUPPORTED},
    {"SmmHandleProtocol", EFI_UNSUPPORTED},
    {"GetVariable", EFI_DEVICE_ERROR},
    {"CreateEvent", EFI_OUT_OF_RESOURCES},
    {"CreateEventEx", EFI_OUT_OF_RESOURCES},
    {"RegisterProtocolNotify", EFI_OUT_OF_RESOURCES},
    {"SmmRegisterProtocolNotify", EFI_OUT_OF_RESOURCES},
    {"InstallProtocolInterface", EFI_OUT_OF_RESOURCES},
    {"SmmInstallProtocolInterface", EFI_OUT_OF_RESOURCES},
    {"InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES},
    {"UninstallProtocolInterface", EFI_ACCESS_DENIED},
    {"SmmUninstallProtocolInterface", EFI_ACCESS_DENIED},
    {"UninstallMultipleProtocolInterfaces", EFI_ACCESS_DENIED},
    {"InstallConfigurationTable", EFI_OUT_OF_RESOURCES},
    {"SmmBase2.GetSmstLocation", EFI_UNSUPPORTED},
    {"HiiDatabase.NewPackageList", EFI_OUT_OF_RESOURCES},
    {"HiiString.GetLanguages", EFI_NOT_FOUND},
    {"HiiString.SetString", EFI_OUT_OF_RESOURCES},
    {"HiiString.NewString", EFI_OUT_OF_RESOURCES},
    {"SmmCommunication.Communicate", EFI_ACCESS_DENIED},
    {"PciIo.Pci.Read", EFI_DEVICE_ERROR},
    {"PlatformInfo.GetInfoBlock", EFI_NOT_FOUND},
    {"Pcd.SetPtr", EFI_INVALID_PARAMETER},
    {"Pcd.GetNextToken", EFI_NOT_FOUND},
    {"Pcd.GetNextTokenSpace", EFI_NOT_FOUND},
    {"FreePool", std::nullopt},
    {"FreePages", std::nullopt},
    {"SmmFreePool", std::nullopt},
    {"SmmFreePages", std::nullopt},
    {"CloseEvent", std::nullopt},
    {"SignalEvent", std::nullopt},
    {"RaiseTPL", std::nullopt},
    {"RestoreTPL", std::nullopt},
    {"SmmBase2.InSmm", std::nullopt},
};

bool StartsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Assertion halts that a failed call of a service raises by design.
struct DesignedHalt {
  const char *service;
  uint32_t code;
};
const DesignedHalt kDesignedHalts[] = {
    {"AllocatePool", 0x80211},                 // a runtime-data heap record node
    {"AllocatePool", 0x80214},                 // a boot-data heap record node
    {"InstallProtocolInterface", 0x80302},     // the heap list cannot be published
    {"SmmInstallProtocolInterface", 0x80302},  // the same, in SMM
    {"CloseEvent", 0xA0970},                   // the S3 save library's events, after a failed entry
    {"CloseEvent", 0xA0975},
};

bool Contains(const std::vector<uint32_t> &v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::vector<EFI_GUID> ProtocolsOn(const ProtocolDatabase &db, EFI_HANDLE handle) {
  std::vector<EFI_GUID> guids;
  if (const HandleRecord *r = db.Record(handle)) {
    for (const ProtocolEntry &e : r->protocols) guids.push_back(e.guid);
  }
  return guids;
}

// What the listing boot learns beside the calls: which InstallProtocolInterface is the
// module entry's own (found by the protocol it installs), and what each LocateProtocol
// looked for.
struct ListingWatch {
  EFI_INSTALL_PROTOCOL_INTERFACE install = nullptr;
  EFI_LOCATE_PROTOCOL locate = nullptr;
  Platform *platform = nullptr;
  uint32_t entryInstall = 0;
  std::map<uint32_t, EFI_GUID> located;  // LocateProtocol ordinal -> GUID
};
ListingWatch gWatch;

uint32_t NextCall(const char *service) {
  const auto &counts = gWatch.platform->CallCounts();
  const auto it = counts.find(service);
  return (it == counts.end() ? 0 : it->second) + 1;
}

EFI_STATUS EFIAPI WatchInstall(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                               VOID *interface) {
  if (protocol != nullptr && SameGuid(*protocol, gEfiPlatformToDriverConfigurationProtocolGuid) &&
      gWatch.entryInstall == 0) {
    gWatch.entryInstall = NextCall("InstallProtocolInterface");
  }
  return gWatch.install(handle, protocol, type, interface);
}

EFI_STATUS EFIAPI WatchLocate(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  if (protocol != nullptr) gWatch.located[NextCall("LocateProtocol")] = *protocol;
  return gWatch.locate(protocol, registration, interface);
}

// Protocols in the driver's dependency expression: the dispatcher starts the driver only
// once they are installed, so looking them up does not fail.
struct RequiredProtocol {
  const EFI_GUID *guid;
  const char *name;
};
const RequiredProtocol kRequiredProtocols[] = {
    {&gEfiPcdProtocolGuid, "EFI_PCD_PROTOCOL"},
};

const RequiredProtocol *Required(const EFI_GUID &guid) {
  for (const RequiredProtocol &r : kRequiredProtocols) {
    if (SameGuid(*r.guid, guid)) return &r;
  }
  return nullptr;
}

std::vector<std::pair<uint64_t, uint64_t>> BootScriptPcds(const Platform &p) {
  std::vector<std::pair<uint64_t, uint64_t>> values;
  for (uint64_t token : {PCD_BOOT_SCRIPT_STATE_ADDRESS, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS}) {
    if (const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token)) values.emplace_back(token, e->value);
  }
  return values;
}

std::string Describe(const BootRun &run) {
  const Simulation &sim = *run.sim;
  if (sim.abort) {
    std::string s = std::string(OutcomeName(sim.abort->outcome)) + " during " + sim.abortPhase;
    if (sim.abort->outcome == Outcome::Halted && !sim.platform().halts.empty()) {
      s += " (code " + Hex(sim.platform().halts.back().code) + ")";
    }
    return s;
  }
  return "entry " + (sim.entryStatus ? StatusName(*sim.entryStatus) : std::string("(no return)"));
}

}  // namespace

std::optional<uint64_t> SweepFailureStatus(const std::string &service) {
  for (const FailureRule &r : kFailureRules) {
    if (service == r.service) return r.status;
  }
  // PCD reads answer a value and have no failure to give; writes fail on a size mismatch.
  if (StartsWith(service, "Pcd.Get")) return std::nullopt;
  if (StartsWith(service, "Pcd.Set")) return EFI_INVALID_PARAMETER;
  return EFI_DEVICE_ERROR;
}

std::vector<std::string> JudgeBoot(const BootRun &run, const SweepExpectation &expect) {
  std::vector<std::string> problems;
  const Simulation &sim = *run.sim;
  const Platform &p = sim.platform();

  if (sim.abort) {
    const RunResult &a = *sim.abort;
    const bool haltedByDesign =
        a.outcome == Outcome::Halted && !p.halts.empty() && Contains(expect.allowedHalts, p.halts.back().code);
    if (!haltedByDesign) {
      problems.push_back(std::string(OutcomeName(a.outcome)) + " during " + sim.abortPhase + ": " + a.detail);
    }
  }
  for (const Platform::Halt &h : p.halts) {
    if (!Contains(expect.allowedHalts, h.code)) problems.push_back("assertion halt " + Hex(h.code));
  }

  const bool entryReturned = sim.entryStatus.has_value();
  if (!entryReturned && !sim.abort) problems.push_back("the image entry did not return");
  if (entryReturned && expect.entryStatus && *sim.entryStatus != *expect.entryStatus) {
    problems.push_back("entry status " + StatusName(*sim.entryStatus) + ", expected " +
                       StatusName(*expect.entryStatus));
  }

  // A machine that stopped (halt, crash, hang) stops where it is; what it held then is
  // not a leak.
  if (!sim.abort) {
    for (const Leak &l : run.leaks) {
      problems.push_back("leaked " + std::to_string(l.size) + " bytes of " + MemoryTypeName(l.memoryType) +
                         " allocated during " + l.phase);
    }
  }
  for (const std::string &s : p.bus.Strays()) problems.push_back("stray access: " + s);
  for (const Misuse &m : p.misuse) {
    if (!m.allowedBecause) problems.push_back(std::string(MisuseKindName(m.kind)) + " misuse: " + m.text);
  }

  if (entryReturned && EFI_ERROR(*sim.entryStatus)) {
    // The image is about to be unloaded: nothing may call back into it.
    for (const auto &e : p.events.Open()) problems.push_back("event created during " + e->phase + " still open");
    if (const size_t n = p.protocols.RegistrationCount()) {
      problems.push_back(std::to_string(n) + " protocol notification(s) still registered");
    }
    if (const size_t n = p.smmProtocols.RegistrationCount()) {
      problems.push_back(std::to_string(n) + " SMM protocol notification(s) still registered");
    }
    for (const EFI_GUID &g : ProtocolsOn(p.protocols, p.imageHandle)) {
      const bool before = std::any_of(expect.imageHandleProtocols.begin(), expect.imageHandleProtocols.end(),
                                      [&](const EFI_GUID &b) { return SameGuid(b, g); });
      if (!before) problems.push_back("protocol " + GuidText(g) + " left on the image handle");
    }
    for (const auto &[token, value] : expect.bootScriptPcds) {
      const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token);
      if (e != nullptr && e->value != value) {
        problems.push_back("boot script PCD " + Hex(token) + " left at " + Hex(e->value));
      }
    }
    std::map<uint64_t, int> registered;
    for (const auto &r : p.addressRegistrations) registered[r.address] += r.registered ? 1 : -1;
    for (const auto &[address, n] : registered) {
      if (n > 0) problems.push_back("address " + Hex(address) + " still registered");
    }
  }
  return problems;
}

size_t SweepResult::Passed() const {
  return static_cast<size_t>(
      std::count_if(cases.begin(), cases.end(), [](const SweepCase &c) { return c.injected && c.Passed(); }));
}
size_t SweepResult::Failed() const {
  return static_cast<size_t>(std::count_if(cases.begin(), cases.end(), [](const SweepCase &c) { return !c.Passed(); })) +
         (listing.Passed() ? 0 : 1);
}

SweepResult RunSweep(const Scenario &scenario) {
  SweepResult result;
  result.scenario = scenario.name;

  // The listing boot: every call the driver makes, and which one is the entry's install.
  std::vector<EFI_GUID> imageProtocols;
  std::vector<std::pair<uint64_t, uint64_t>> bootScriptPcds;
  gWatch = {};
  BootRun listing = RunBoot(scenario, [&](Simulation &sim) {
    Platform &p = sim.platform();
    imageProtocols = ProtocolsOn(p.protocols, p.imageHandle);
    bootScriptPcds = BootScriptPcds(p);
    gWatch.platform = &p;
    gWatch.install = p.bootServices.InstallProtocolInterface;
    gWatch.locate = p.bootServices.LocateProtocol;
    p.bootServices.InstallProtocolInterface = WatchInstall;
    p.bootServices.LocateProtocol = WatchLocate;
  });
  const uint32_t entryInstall = gWatch.entryInstall;
  const std::map<uint32_t, EFI_GUID> located = gWatch.located;
  gWatch = {};

  std::vector<uint32_t> listingHalts;
  for (const Platform::Halt &h : listing.sim->platform().halts) listingHalts.push_back(h.code);
  const std::optional<uint64_t> listingEntry = listing.sim->entryStatus;

  result.listing.service = "(none)";
  result.listing.outcome = Describe(listing);
  result.listing.problems = JudgeBoot(listing, {listingEntry, listingHalts, imageProtocols, bootScriptPcds});

  std::string phase = "start-up", step;
  for (const TraceEvent &e : listing.sim->platform().trace.Events()) {
    if (e.kind == TraceKind::Note && StartsWith(e.text, "phase ")) {
      phase = e.text.substr(6);
      step.clear();
    }
    for (const EntryStep &s : EntrySteps()) {
      if (e.kind == TraceKind::Note && e.text == StepLabel(s)) step = e.text;
    }
    if (e.kind != TraceKind::Call) continue;
    SweepCase c;
    c.service = e.name;
    c.call = static_cast<uint32_t>(e.a);
    c.phase = phase;
    c.caller = e.text;
    c.step = step;
    c.injected = SweepFailureStatus(c.service);
    if (c.service == "LocateProtocol" && located.count(c.call)) {
      const EFI_GUID &g = located.at(c.call);
      const RequiredProtocol *r = Required(g);
      c.detail = r ? r->name : GuidText(g);
      if (r) c.injected.reset();
    }
    result.cases.push_back(std::move(c));
  }
  // Let go of the listing boot's platform, so that every injected boot gets the flash
  // image at the address the listing boot had.
  listing = BootRun{};

  for (SweepCase &c : result.cases) {
    if (!c.injected) {
      c.outcome = c.service == "LocateProtocol" ? "not failed: the driver's dependency, present before it starts"
                                                : "not failed: the service does not fail when used correctly";
      continue;
    }
    Scenario s = scenario;
    s.faults.push_back({c.service, c.call, *c.injected});
    const bool isEntryInstall = c.service == "InstallProtocolInterface" && c.call == entryInstall;
    SweepExpectation expect;
    expect.entryStatus = isEntryInstall ? c.injected : listingEntry;
    expect.allowedHalts = listingHalts;
    for (const DesignedHalt &h : kDesignedHalts) {
      if (c.service == h.service) expect.allowedHalts.push_back(h.code);
    }
    // What the platform held before the driver ran, in this boot's own platform.
    BootRun run = RunBoot(s, [&](Simulation &sim) {
      expect.imageHandleProtocols = ProtocolsOn(sim.platform().protocols, sim.platform().imageHandle);
      expect.bootScriptPcds = BootScriptPcds(sim.platform());
    });
    c.outcome = Describe(run);
    c.problems = JudgeBoot(run, expect);
  }
  return result;
}

nlohmann::json SweepJson(const SweepResult &r) {
  auto one = [](const SweepCase &c) {
    nlohmann::json j;
    j["service"] = c.service;
    j["call"] = c.call;
    j["phase"] = c.phase;
    j["caller"] = c.caller;
    if (!c.step.empty()) j["step"] = c.step;
    if (c.injected) j["replay"] = ReplayLine(c);
    if (!c.detail.empty()) j["detail"] = c.detail;
    j["injected_status"] = c.injected ? nlohmann::json(StatusName(*c.injected)) : nlohmann::json(nullptr);
    j["outcome"] = c.outcome;
    j["passed"] = c.Passed();
    j["problems"] = c.problems;
    return j;
  };
  nlohmann::json j;
  j["scenario"] = r.scenario;
  j["listing"] = {{"outcome", r.listing.outcome}, {"passed", r.listing.Passed()}, {"problems", r.listing.problems}};
  nlohmann::json cases = nlohmann::json::array();
  for (const SweepCase &c : r.cases) cases.push_back(one(c));
  j["cases"] = cases;
  j["passed"] = r.Passed();
  j["failed"] = r.Failed();
  return j;
}

std::string ReplayLine(const SweepCase &c) {
  return "fault = [{ service = \"" + c.service + "\", call = " + std::to_string(c.call) + ", status = \"" +
         (c.injected ? StatusName(*c.injected) : std::string("EFI_DEVICE_ERROR")) + "\" }]";
}

void SweepText(const SweepResult &r, std::ostream &out) {
  out << "Fault sweep of \"" << r.scenario << "\": " << r.cases.size() << " firmware calls\n";
  out << "  boot without failures: " << r.listing.outcome << (r.listing.Passed() ? "" : "  FAILED") << "\n";
  for (const std::string &p : r.listing.problems) out << "      " << p << "\n";
  // Columns as wide as their widest cell, two spaces apart.
  const std::vector<std::string> head = {"#", "call", "caller", "during", "injected", "outcome"};
  std::vector<std::vector<std::string>> rows;
  size_t i = 0;
  for (const SweepCase &c : r.cases) {
    const std::string during = c.step.empty() ? c.phase : c.step;
    rows.push_back({std::to_string(++i), c.service + " #" + std::to_string(c.call), c.caller.empty() ? "-" : c.caller,
                    during, c.injected ? StatusName(*c.injected) : std::string("-"),
                    (c.Passed() ? "" : "FAILED: ") + c.outcome});
  }
  std::vector<size_t> width(head.size());
  for (size_t k = 0; k < head.size(); ++k) width[k] = head[k].size();
  for (const auto &row : rows) {
    for (size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
  }
  auto line = [&](const std::vector<std::string> &cells) {
    out << "  ";
    for (size_t k = 0; k < cells.size(); ++k) {
      out << cells[k];
      if (k + 1 < cells.size()) out << std::string(width[k] - cells[k].size() + 2, ' ');
    }
    out << "\n";
  };
  out << "\n";
  line(head);
  const std::string indent(width[0] + 4, ' ');
  for (size_t n = 0; n < r.cases.size(); ++n) {
    const SweepCase &c = r.cases[n];
    line(rows[n]);
    if (!c.detail.empty()) out << indent << "looks for " << c.detail << "\n";
    for (const std::string &p : c.problems) out << indent << p << "\n";
    if (c.injected) out << indent << "replay: " << ReplayLine(c) << "\n";
  }
  const auto notFailed = std::count_if(r.cases.begin(), r.cases.end(), [](const SweepCase &c) { return !c.injected; });
  if (notFailed != 0) out << "\n" << notFailed << " calls of services that do not fail were not failed";
  out << "\n" << r.Passed() << " passed, " << r.Failed() << " failed\n";
}

}  // namespace sim
