#include "Host/Sweep/Sweep.h"

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>

#include "Guid/BootScript.h"
#include "Guid/PcdTokenSpaces.h"
#include "Host/Diagnostics/State.h"
#include "Host/Environment/State.h"
#include "Host/Report/Status.h"
#include "Protocol/Pcd.h"
#include "Protocol/PlatformToDriverConfiguration.h"
#include "Protocol/SmmBase2.h"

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
    {"SmmRegisterProtocolNotify.Cancel", std::nullopt},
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

// Assertion halts that a failed call raises by design, by the driver function that made
// the call: the same service failing anywhere else must not halt.
struct DesignedHalt {
  const char *service;
  const char *caller;
  uint32_t code;
};
const DesignedHalt kDesignedHalts[] = {
    {"AllocatePool", "AddHeapRecord", 0x80211},                     // a runtime-data heap record node
    {"AllocatePool", "AddHeapRecord", 0x80214},                     // a boot-data heap record node
    {"InstallProtocolInterface", "InitializeHeapList", 0x80302},     // the heap list cannot be published
    {"SmmInstallProtocolInterface", "InitializeHeapList", 0x80302},  // the same, in SMM
    {"CloseEvent", "S3SaveLibraryFinalize", 0xA0970},  // the S3 save library's events, after a failed entry
    {"CloseEvent", "S3SaveLibraryFinalize", 0xA0975},
};

bool Contains(const std::vector<uint32_t> &v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The halts the calls this boot failed may raise, by where they were made.
std::vector<uint32_t> DesignedHaltsOf(const Platform &p) {
  std::vector<uint32_t> codes;
  // The shipped image inlines these functions away, so its call sites have no names:
  // there a designed halt is matched by the service alone.
  const bool namedCallSites = p.scenario.image.empty();
  for (const Platform::Injection &i : p.injections) {
    for (const DesignedHalt &h : kDesignedHalts) {
      const bool fromThere = !namedCallSites || std::any_of(i.callers.begin(), i.callers.end(), [&](const std::string &c) {
        return c.find(h.caller) != std::string::npos;
      });
      if (i.service == h.service && fromThere) codes.push_back(h.code);
    }
  }
  return codes;
}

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

// What the listing boot learns beside the calls: which InstallProtocolInterface is the
// module entry's own (found by the protocol it installs), and what each LocateProtocol
// looked for.
struct ListingWatch {
  EFI_INSTALL_PROTOCOL_INTERFACE install = nullptr;
  EFI_LOCATE_PROTOCOL locate = nullptr;
  Platform *platform = nullptr;
  uint32_t entryInstall = 0;
  std::optional<uint64_t> entryInstallStatus;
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
  const bool entry = protocol != nullptr && SameGuid(*protocol, gEfiPlatformToDriverConfigurationProtocolGuid) &&
                     gWatch.entryInstall == 0;
  if (entry) gWatch.entryInstall = NextCall("InstallProtocolInterface");
  const EFI_STATUS status = gWatch.install(handle, protocol, type, interface);
  if (entry) gWatch.entryInstallStatus = status;
  return status;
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
    if (sim.abort->outcome == Outcome::Halted && !sim.platform().Part<DiagnosticsState>().halts.empty()) {
      s += " (code " + Hex(sim.platform().Part<DiagnosticsState>().halts.back().code) + ")";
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

  std::vector<uint32_t> allowedHalts = expect.allowedHalts;
  for (uint32_t code : DesignedHaltsOf(p)) allowedHalts.push_back(code);
  if (sim.abort) {
    const RunResult &a = *sim.abort;
    const bool haltedByDesign =
        a.outcome == Outcome::Halted && !p.Part<DiagnosticsState>().halts.empty() &&
        Contains(allowedHalts, p.Part<DiagnosticsState>().halts.back().code);
    if (!haltedByDesign) {
      problems.push_back(std::string(OutcomeName(a.outcome)) + " during " + sim.abortPhase + ": " + a.detail);
    }
  }
  for (const Halt &h : p.Part<DiagnosticsState>().halts) {
    if (!Contains(allowedHalts, h.code)) problems.push_back("assertion halt " + Hex(h.code));
  }
  if (expect.flashBase && FlashBase(p) != expect.flashBase) {
    problems.push_back("flash image at " + (FlashBase(p) ? Hex(*FlashBase(p)) : std::string("no address")) +
                       ", not where the baseline boot had it, " + Hex(*expect.flashBase));
  }

  const bool entryReturned = sim.entryStatus.has_value();
  if (!entryReturned && !sim.abort) problems.push_back("the image entry did not return");
  if (entryReturned && expect.entryStatus && *sim.entryStatus != *expect.entryStatus) {
    problems.push_back("entry status " + StatusName(*sim.entryStatus) + ", expected " +
                       StatusName(*expect.entryStatus));
  }

  // A machine that crashed or hung stops where it is; what it held then is not a leak.
  // A halt is the driver's own way out, and what it dropped before it still counts.
  if (!sim.abort || sim.abort->outcome == Outcome::Halted) {
    for (const Leak &l : run.leaks) {
      problems.push_back("leaked " + std::to_string(l.size) + " bytes of " + MemoryTypeName(l.memoryType) +
                         " allocated during " + l.phase);
    }
  }
  if (const DriverCrossing *c = sim.crossing(); c != nullptr && c->DeepestStack() > kStackBudget) {
    problems.push_back("the image's stack went " + std::to_string(c->DeepestStack()) + " bytes deep, past its budget of " +
                       std::to_string(kStackBudget) + " (of the firmware's " + std::to_string(kFirmwareStackSize) + ")");
  }
  for (const Misuse &m : p.misuse) {
    if (!m.allowedBecause) problems.push_back(std::string(MisuseKindName(m.kind)) + " misuse: " + m.text);
  }

  // Whatever the firmware holds must not point into memory already freed; after a failed
  // entry, not into the unloaded image either (checked below).
  const bool entryFailed = entryReturned && EFI_ERROR(*sim.entryStatus);
  const std::vector<std::string> dangling = sim.DanglingHeld();
  if (!entryFailed) {
    for (const std::string &d : dangling) {
      if (d.find("points into memory freed") != std::string::npos) problems.push_back(d);
    }
  }

  if (entryFailed) {
    // The image is about to be unloaded: nothing may call back into it.
    for (const auto &e : p.events.Open()) problems.push_back("event created during " + e->phase + " still open");
    if (const size_t n = p.protocols.RegistrationCount()) {
      problems.push_back(std::to_string(n) + " protocol notification(s) still registered");
    }
    if (const size_t n = p.smmProtocols.RegistrationCount()) {
      problems.push_back(std::to_string(n) + " SMM protocol notification(s) still registered");
    }
    // What a refused uninstall or PCD write left is the firmware's doing, not the driver's.
    auto refused = [&](const char *service) {
      return std::any_of(p.injections.begin(), p.injections.end(),
                         [&](const Platform::Injection &i) { return i.service.find(service) != std::string::npos; });
    };
    std::vector<std::string> keptByFirmware;
    for (const EFI_GUID &g : ProtocolsOn(p.protocols, p.imageHandle)) {
      const bool before = std::any_of(expect.imageHandleProtocols.begin(), expect.imageHandleProtocols.end(),
                                      [&](const EFI_GUID &b) { return SameGuid(b, g); });
      if (before) continue;
      if (refused("Uninstall")) {
        keptByFirmware.push_back("protocol " + GuidText(g) + "'s interface");
      } else {
        problems.push_back("protocol " + GuidText(g) + " left on the image handle");
      }
    }
    for (const auto &[token, value] : expect.bootScriptPcds) {
      const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token);
      if (e == nullptr || e->value == value) continue;
      // Kept on purpose when clearing it failed, and for a shared record already locked,
      // whose table-base lock box restores into it: the record stays live, never dangling.
      const Allocation *live = p.memory.Find(e->value);
      if (live != nullptr && refused("Pcd.Set")) continue;
      if (live != nullptr && token == PCD_BOOT_SCRIPT_STATE_ADDRESS &&
          e->value + sizeof(BOOT_SCRIPT_TABLE_STATE) <= live->address + live->size &&
          reinterpret_cast<const BOOT_SCRIPT_TABLE_STATE *>(e->value)->Locked == 1) {
        continue;
      }
      problems.push_back("boot script PCD " + Hex(token) + " left at " + Hex(e->value));
    }
    for (const std::string &d : dangling) {
      const bool kept = std::any_of(keptByFirmware.begin(), keptByFirmware.end(),
                                    [&](const std::string &k) { return d.rfind(k, 0) == 0; });
      if (!kept) problems.push_back(d);
    }
    std::map<uint64_t, int> registered;
    for (const auto &r : p.Part<EnvironmentState>().addressRegistrations) registered[r.address] += r.registered ? 1 : -1;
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
std::optional<SweepResult::Stack> SweepResult::DeepestStack() const {
  std::optional<Stack> deepest;
  if (listing.deepestStack) deepest = Stack{*listing.deepestStack, 0};
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].deepestStack && (!deepest || *cases[i].deepestStack > deepest->bytes)) {
      deepest = Stack{*cases[i].deepestStack, i + 1};
    }
  }
  return deepest;
}

size_t SweepResult::Failed() const {
  return static_cast<size_t>(std::count_if(cases.begin(), cases.end(), [](const SweepCase &c) { return !c.Passed(); })) +
         (listing.Passed() ? 0 : 1);
}

namespace {

// A call of a boot: its service and which call of that service it was.
struct Call {
  std::string service;
  uint32_t call;
  std::string phase;
  std::string detail;  // for a lookup: the protocol it looked for
  bool failable;
  std::string caller, step;  // where the boot learnt them
};

// One boot with the faults given, watched as the listing is, judged against the baseline.
struct Boot {
  BootRun run;
  std::optional<uint64_t> entryInstallStatus;
  std::map<uint32_t, EFI_GUID> located;
  std::vector<EFI_GUID> imageProtocols;
  std::vector<std::pair<uint64_t, uint64_t>> bootScriptPcds;
};

Boot RunWatched(const Scenario &scenario) {
  Boot b;
  gWatch = {};
  b.run = RunBoot(scenario, [&](Simulation &sim) {
    Platform &p = sim.platform();
    b.imageProtocols = ProtocolsOn(p.protocols, p.imageHandle);
    b.bootScriptPcds = BootScriptPcds(p);
    gWatch.platform = &p;
    gWatch.install = p.bootServices.InstallProtocolInterface;
    gWatch.locate = p.bootServices.LocateProtocol;
    p.bootServices.InstallProtocolInterface = WatchInstall;
    p.bootServices.LocateProtocol = WatchLocate;
  });
  b.entryInstallStatus = gWatch.entryInstallStatus;
  b.located = gWatch.located;
  gWatch = {};
  return b;
}

// The calls of a boot from the given position in its list of calls on, with what the
// sweep may fail. The list is the platform's own record, whatever the trace keeps.
std::vector<Call> CallsOf(const Boot &b, size_t from = 0) {
  std::vector<Call> calls;
  const Platform &p = b.run.sim->platform();
  for (size_t i = from; i < p.calls.size(); ++i) {
    const Platform::CallRecord &r = p.calls[i];
    const std::string phase = r.phase < p.phases.size() ? p.phases[r.phase] : "start-up";
    Call c{r.service, r.call, phase, {}, SweepFailureStatus(r.service).has_value(), r.caller,
           r.step != nullptr ? StepLabel(*r.step) : std::string()};
    if (c.service == "LocateProtocol" && b.located.count(c.call)) {
      const EFI_GUID &g = b.located.at(c.call);
      const RequiredProtocol *req = Required(g);
      c.detail = req ? req->name : GuidText(g);
      if (req) c.failable = false;
      // The SMM core dispatches an SMM image through its base protocol: in SMM it is there.
      if (p.inSmm && SameGuid(g, gEfiSmmBase2ProtocolGuid)) {
        c.detail = "EFI_SMM_BASE2_PROTOCOL, in SMM";
        c.failable = false;
      }
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

// Where the injected call of a boot is in its list of calls, so that the calls after it are known.
size_t InjectedAt(const Boot &b, const FaultSpec &f) {
  const std::vector<Platform::CallRecord> &calls = b.run.sim->platform().calls;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (f.service == calls[i].service && calls[i].call == f.call) return i + 1;
  }
  return calls.size();
}

std::optional<uint64_t> DeepestStackOf(const BootRun &run) {
  const DriverCrossing *c = run.sim->crossing();
  return c != nullptr ? std::optional<uint64_t>(c->DeepestStack()) : std::nullopt;
}

struct Baseline {
  std::optional<uint64_t> entry;
  std::vector<uint32_t> halts;
  std::optional<uint64_t> flashBase;
};

SweepCase Judge(const Boot &b, const Baseline &base, SweepCase c) {
  SweepExpectation expect;
  expect.entryStatus = b.entryInstallStatus && EFI_ERROR(*b.entryInstallStatus) ? b.entryInstallStatus : base.entry;
  expect.allowedHalts = base.halts;
  expect.flashBase = base.flashBase;
  expect.imageHandleProtocols = b.imageProtocols;
  expect.bootScriptPcds = b.bootScriptPcds;
  c.outcome = Describe(b.run);
  c.problems = JudgeBoot(b.run, expect);
  c.deepestStack = DeepestStackOf(b.run);
  return c;
}

}  // namespace

SweepResult RunSweep(const Scenario &given, bool pairs,
                     const std::function<void(size_t done, size_t total)> &progress) {
  // The judges read the platform's records, not the trace.
  Scenario scenario = given;
  scenario.keepTrace = false;
  SweepResult result;
  result.scenario = scenario.name;

  Baseline base;
  std::vector<Call> calls;
  {
    // The listing boot goes before any other runs, so that each later boot gets the
    // platform it had, the flash image at the same address.
    // Every call of it is named with its caller and step.
    Scenario named = scenario;
    named.traceCallers = true;
    const Boot listing = RunWatched(named);
    for (const Halt &h : listing.run.sim->platform().Part<DiagnosticsState>().halts) base.halts.push_back(h.code);
    base.entry = listing.run.sim->entryStatus;
    base.flashBase = FlashBase(listing.run.sim->platform());
    result.listing.service = "(none)";
    result.listing.outcome = Describe(listing.run);
    SweepExpectation expect{base.entry, base.halts, std::nullopt, listing.imageProtocols, listing.bootScriptPcds};
    result.listing.problems = JudgeBoot(listing.run, expect);
    result.listing.deepestStack = DeepestStackOf(listing.run);
    calls = CallsOf(listing);
  }
  auto caseOf = [](const Call &c) {
    SweepCase sc;
    sc.service = c.service;
    sc.call = c.call;
    sc.phase = c.phase;
    sc.detail = c.detail;
    sc.caller = c.caller;
    sc.step = c.step;
    if (c.failable) sc.injected = SweepFailureStatus(c.service);
    return sc;
  };

  std::vector<SweepCase> seconds;
  size_t done = 0;
  for (const Call &call : calls) {
    if (progress) progress(done++, calls.size());
    SweepCase c = caseOf(call);
    if (!c.injected) {
      c.outcome = call.service == "LocateProtocol" ? "not failed: the driver's dependency, present before it starts"
                                                   : "not failed: the service does not fail when used correctly";
      result.cases.push_back(std::move(c));
      continue;
    }
    Scenario s = scenario;
    const FaultSpec first{c.service, c.call, *c.injected};
    s.faults.push_back(first);
    Boot b = RunWatched(s);
    result.cases.push_back(Judge(b, base, std::move(c)));
    // The calls after the failed one: with pairs, each fails in turn; else those the
    // finalisers make after a failed entry, which the listing boot never made.
    const bool entryFailed = b.run.sim->entryStatus && EFI_ERROR(*b.run.sim->entryStatus);
    if (!pairs && !entryFailed) continue;
    std::vector<Call> after = CallsOf(b, InjectedAt(b, first));
    b.run.sim.reset();  // gone before the next boot, which then gets the same platform
    for (const Call &second : after) {
      if (!second.failable) continue;
      if (!pairs && second.phase != "start-up") continue;
      SweepCase c2 = caseOf(second);
      c2.firstService = first.service;
      c2.firstCall = first.call;
      Scenario s2 = s;
      s2.faults.push_back({c2.service, c2.call, *c2.injected});
      seconds.push_back(Judge(RunWatched(s2), base, std::move(c2)));
    }
  }
  for (SweepCase &c : seconds) result.cases.push_back(std::move(c));
  if (progress) progress(calls.size(), calls.size());
  return result;
}

nlohmann::json SweepJson(const SweepResult &r) {
  auto one = [](const SweepCase &c) {
    nlohmann::json j;
    j["service"] = c.service;
    j["call"] = c.call;
    if (!c.firstService.empty()) j["after_failing"] = {{"service", c.firstService}, {"call", c.firstCall}};
    j["phase"] = c.phase;
    j["caller"] = c.caller;
    if (!c.step.empty()) j["step"] = c.step;
    if (c.injected) j["replay"] = ReplayLine(c);
    if (!c.detail.empty()) j["detail"] = c.detail;
    j["injected_status"] = c.injected ? nlohmann::json(StatusName(*c.injected)) : nlohmann::json(nullptr);
    j["outcome"] = c.outcome;
    j["passed"] = c.Passed();
    j["problems"] = c.problems;
    if (c.deepestStack) j["deepest_stack_bytes"] = *c.deepestStack;
    return j;
  };
  nlohmann::json j;
  j["scenario"] = r.scenario;
  j["listing"] = {{"outcome", r.listing.outcome}, {"passed", r.listing.Passed()}, {"problems", r.listing.problems}};
  if (r.listing.deepestStack) j["listing"]["deepest_stack_bytes"] = *r.listing.deepestStack;
  if (const std::optional<SweepResult::Stack> s = r.DeepestStack()) {
    j["deepest_stack"] = {{"bytes", s->bytes}, {"budget", kStackBudget}, {"case", s->caseNumber}};
  }
  nlohmann::json cases = nlohmann::json::array();
  for (const SweepCase &c : r.cases) cases.push_back(one(c));
  j["cases"] = cases;
  j["passed"] = r.Passed();
  j["failed"] = r.Failed();
  return j;
}

std::string ReplayLine(const SweepCase &c) {
  auto one = [](const std::string &service, uint32_t call, uint64_t status) {
    return "{ service = \"" + service + "\", call = " + std::to_string(call) + ", status = \"" + StatusName(status) +
           "\" }";
  };
  const uint64_t status = c.injected.value_or(EFI_DEVICE_ERROR);
  std::string faults = one(c.service, c.call, status);
  // A pair's first call failed with what the sweep gives that service.
  if (!c.firstService.empty()) {
    faults = one(c.firstService, c.firstCall, SweepFailureStatus(c.firstService).value_or(EFI_DEVICE_ERROR)) + ", " + faults;
  }
  return "fault = [" + faults + "]";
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
    const std::string what = (c.firstService.empty() ? "" : c.firstService + " #" + std::to_string(c.firstCall) + ", then ") +
                             c.service + " #" + std::to_string(c.call);
    rows.push_back({std::to_string(++i), what, c.caller.empty() ? "-" : c.caller,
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
  if (const std::optional<SweepResult::Stack> s = r.DeepestStack()) {
    out << "\nDeepest stack of the image: " << s->bytes << " bytes (budget " << kStackBudget << "), "
        << (s->caseNumber == 0 ? std::string("in the boot without failures") : "in case #" + std::to_string(s->caseNumber));
  }
  out << "\n" << r.Passed() << " passed, " << r.Failed() << " failed\n";
}

}  // namespace sim
