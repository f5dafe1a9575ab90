// The sweep's runner: the listing boot, then one boot per call (and per pair) with the
// call failed, each watched the same way and judged against the listing boot.
#include <cstring>

#include "Host/Firmware/Services.h"
#include "Host/Platform/Allowances.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/Status.h"
#include "Host/Sweep/Observed.h"
#include "Host/Sweep/Sweep.h"
#include "Protocol/PlatformToDriverConfiguration.h"
#include "Protocol/SmmBase2.h"

namespace sim {
namespace {

// The module entry's own InstallProtocolInterface (found by the protocol it installs):
// how it returned, which is what the image entry returns. A scenario's own fault names
// a call by its number, so an earlier failure of the sweep may move it off the entry's
// install: the entry then succeeds, as it must.
std::optional<uint64_t> EntryInstallStatus(const Platform &p) {
  for (const Platform::CallRecord &r : p.calls) {
    if (std::strcmp(r.service, Svc("InstallProtocolInterface").name) != 0 || !r.protocol ||
        !SameGuid(*r.protocol, gEfiPlatformToDriverConfigurationProtocolGuid)) {
      continue;
    }
    return r.status;
  }
  return std::nullopt;
}

std::string Describe(const BootRun &run) {
  const Simulation &sim = *run.sim;
  if (sim.abort) {
    std::string s = std::string(OutcomeName(sim.abort->outcome)) + " during " + sim.abortPhase;
    if (!sim.abortCallback.empty()) s += ", in " + sim.abortCallback;
    const std::vector<uint32_t> halts = HaltCodes(sim.platform());
    if (sim.abort->outcome == Outcome::Halted && !halts.empty()) {
      s += " (code " + Hex(halts.back()) + ")";
    }
    return s;
  }
  return "entry " + (sim.entryStatus ? StatusName(*sim.entryStatus) : std::string("(no return)"));
}


// A call of a boot: its service and which call of that service it was.
struct Call {
  std::string service;
  uint32_t call;
  std::string phase;
  std::string detail;  // for a lookup: the protocol it looked for
  bool failable;
  std::string caller, step;  // where the boot learnt them
};

// One boot with the faults given, judged against the baseline.
struct Boot {
  BootRun run;
  std::optional<uint64_t> entryInstallStatus;
  std::vector<EFI_GUID> imageProtocols;
  std::vector<std::pair<uint64_t, uint64_t>> bootScriptPcds;
};

Boot RunCase(const Scenario &scenario) {
  Boot b;
  b.run = RunBoot(scenario, [&](Simulation &sim) {
    Platform &p = sim.platform();
    b.imageProtocols = ProtocolsOn(p.protocols, p.imageHandle);
    b.bootScriptPcds = BootScriptPcds(p);
  });
  b.entryInstallStatus = EntryInstallStatus(b.run.sim->platform());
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
    if (c.service == Svc("LocateProtocol").name && r.protocol) {
      const EFI_GUID &g = *r.protocol;
      const char *req = RequiredProtocol(g);
      c.detail = req ? req : GuidText(g);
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
  expect.entryStatus = b.entryInstallStatus ? b.entryInstallStatus : base.entry;
  expect.allowedHalts = base.halts;
  expect.flashBase = base.flashBase;
  expect.imageHandleProtocols = b.imageProtocols;
  expect.bootScriptPcds = b.bootScriptPcds;
  c.outcome = Describe(b.run);
  c.problems = JudgeBoot(b.run, expect);
  c.deepestStack = DeepestStackOf(b.run);
  return c;
}

// The listing boot goes before any other runs, so that each later boot gets the
// platform it had, the flash image at the same address: it is gone when this returns.
// Every call of it is named with its caller and step.
Baseline RunListing(const Scenario &scenario, SweepCase &listing, std::vector<Call> &calls) {
  Baseline base;
  Scenario named = scenario;
  named.traceCallers = true;
  const Boot boot = RunCase(named);
  base.halts = HaltCodes(boot.run.sim->platform());
  base.entry = boot.run.sim->entryStatus;
  base.flashBase = FlashBase(boot.run.sim->platform());
  listing.service = "(none)";
  listing.outcome = Describe(boot.run);
  SweepExpectation expect{base.entry, base.halts, std::nullopt, boot.imageProtocols, boot.bootScriptPcds};
  listing.problems = JudgeBoot(boot.run, expect);
  listing.deepestStack = DeepestStackOf(boot.run);
  calls = CallsOf(boot);
  return base;
}

SweepCase CaseOf(const Call &c) {
  SweepCase sc;
  sc.service = c.service;
  sc.call = c.call;
  sc.phase = c.phase;
  sc.detail = c.detail;
  sc.caller = c.caller;
  sc.step = c.step;
  if (c.failable) sc.injected = SweepFailureStatus(c.service);
  return sc;
}

// The calls after the failed one of boot b (run with scenario s): with pairs, each fails
// in turn; else those the finalisers make after a failed entry, which the listing boot
// never made.
void FailAfter(Boot &b, const Scenario &s, const FaultSpec &first, bool pairs, const Baseline &base,
               std::vector<SweepCase> &seconds) {
  const bool entryFailed = b.run.sim->entryStatus && EFI_ERROR(*b.run.sim->entryStatus);
  if (!pairs && !entryFailed) return;
  std::vector<Call> after = CallsOf(b, InjectedAt(b, first));
  b.run.sim.reset();  // gone before the next boot, which then gets the same platform
  for (const Call &second : after) {
    if (!second.failable) continue;
    if (!pairs && second.phase != "start-up") continue;
    SweepCase c2 = CaseOf(second);
    c2.firstService = first.service;
    c2.firstCall = first.call;
    Scenario s2 = s;
    s2.faults.push_back({c2.service, c2.call, *c2.injected});
    seconds.push_back(Judge(RunCase(s2), base, std::move(c2)));
  }
}

}  // namespace

SweepResult RunSweep(const Scenario &given, bool pairs,
                     const std::function<void(size_t done, size_t total)> &progress) {
  // The judges read the platform's records, not the trace.
  Scenario scenario = given;
  scenario.keepTrace = false;
  SweepResult result;
  result.scenario = scenario.name;
  std::vector<Call> calls;
  const Baseline base = RunListing(scenario, result.listing, calls);

  std::vector<SweepCase> seconds;
  size_t done = 0;
  for (const Call &call : calls) {
    if (progress) progress(done++, calls.size());
    SweepCase c = CaseOf(call);
    if (!c.injected) {
      c.outcome = call.service == "LocateProtocol" ? "not failed: the driver's dependency, present before it starts"
                                                   : "not failed: the service does not fail when used correctly";
      result.cases.push_back(std::move(c));
      continue;
    }
    Scenario s = scenario;
    const FaultSpec first{c.service, c.call, *c.injected};
    s.faults.push_back(first);
    Boot b = RunCase(s);
    result.cases.push_back(Judge(b, base, std::move(c)));
    FailAfter(b, s, first, pairs, base, seconds);
  }
  for (SweepCase &c : seconds) result.cases.push_back(std::move(c));
  if (progress) progress(calls.size(), calls.size());
  return result;
}

}  // namespace sim
