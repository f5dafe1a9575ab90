// The sweep's judge: everything wrong with one boot, stage by stage, in the order the
// report lists it.
#include <algorithm>
#include <map>

#include "Guid/PcdTokenSpaces.h"
#include "Host/Firmware/Services.h"
#include "Host/Platform/Allowances.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/Status.h"
#include "Host/Sweep/Observed.h"
#include "Host/Sweep/Sweep.h"

namespace sim {
namespace {

using Problems = std::vector<std::string>;

bool Contains(const std::vector<uint32_t> &v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// How the boot stopped, and every assertion halt: only the baseline's and those the
// failed calls raise by design pass.
void JudgeHalts(const Simulation &sim, const SweepExpectation &expect, Problems &problems) {
  const Platform &p = sim.platform();
  std::vector<uint32_t> allowedHalts = expect.allowedHalts;
  for (uint32_t code : DesignedHaltsOf(p)) allowedHalts.push_back(code);
  const std::vector<uint32_t> halts = HaltCodes(p);
  if (sim.abort) {
    const RunResult &a = *sim.abort;
    const bool haltedByDesign =
        a.outcome == Outcome::Halted && !halts.empty() && Contains(allowedHalts, halts.back());
    if (!haltedByDesign) {
      problems.push_back(std::string(OutcomeName(a.outcome)) + " during " + sim.abortPhase + ": " + a.detail);
    }
  }
  for (uint32_t code : halts) {
    if (!Contains(allowedHalts, code)) problems.push_back("assertion halt " + Hex(code));
  }
}

void JudgeFlash(const Platform &p, const SweepExpectation &expect, Problems &problems) {
  if (expect.flashBase && FlashBase(p) != expect.flashBase) {
    problems.push_back("flash image at " + (FlashBase(p) ? Hex(*FlashBase(p)) : std::string("no address")) +
                       ", not where the baseline boot had it, " + Hex(*expect.flashBase));
  }
}

void JudgeEntry(const Simulation &sim, const SweepExpectation &expect, Problems &problems) {
  const bool entryReturned = sim.entryStatus.has_value();
  if (!entryReturned && !sim.abort) problems.push_back("the image entry did not return");
  if (entryReturned && expect.entryStatus && *sim.entryStatus != *expect.entryStatus) {
    problems.push_back("entry status " + StatusName(*sim.entryStatus) + ", expected " +
                       StatusName(*expect.entryStatus));
  }
}

// Leaks, the image's stack and the misuse the models flagged.
void JudgeUse(const BootRun &run, Problems &problems) {
  const Simulation &sim = *run.sim;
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
  for (const Misuse &m : sim.platform().misuse) {
    if (!m.allowedBecause) problems.push_back(std::string(MisuseKindName(m.kind)) + " misuse: " + m.text);
  }
}

// After a failed entry the image is about to be unloaded: nothing may call back into it.
void JudgeCallbacks(const Platform &p, Problems &problems) {
  for (const auto &e : p.events.Open()) problems.push_back("event created during " + e->phase + " still open");
  if (const size_t n = p.protocols.RegistrationCount()) {
    problems.push_back(std::to_string(n) + " protocol notification(s) still registered");
  }
  if (const size_t n = p.smmProtocols.RegistrationCount()) {
    problems.push_back(std::to_string(n) + " SMM protocol notification(s) still registered");
  }
}

// What a refused uninstall or PCD write left is the firmware's doing, not the driver's.
bool Refused(const Platform &p, ServiceKind kind) {
  return std::any_of(p.injections.begin(), p.injections.end(), [&](const Platform::Injection &i) {
    const Service *row = FindService(i.service);
    return row != nullptr && row->kind == kind;
  });
}

// The protocols the driver put on the image handle must be gone after a failed entry;
// the answer is what the firmware kept of them when it refused the uninstall.
Problems JudgeImageHandle(const Platform &p, const SweepExpectation &expect, Problems &problems) {
  std::vector<std::string> keptByFirmware;
  for (const EFI_GUID &g : ProtocolsOn(p.protocols, p.imageHandle)) {
    const bool before = std::any_of(expect.imageHandleProtocols.begin(), expect.imageHandleProtocols.end(),
                                    [&](const EFI_GUID &b) { return SameGuid(b, g); });
    if (before) continue;
    if (Refused(p, ServiceKind::Uninstall)) {
      keptByFirmware.push_back("protocol " + GuidText(g) + "'s interface");
    } else {
      problems.push_back("protocol " + GuidText(g) + " left on the image handle");
    }
  }
  return keptByFirmware;
}

void JudgeBootScriptPcds(const Platform &p, const SweepExpectation &expect, Problems &problems) {
  for (const auto &[token, value] : expect.bootScriptPcds) {
    const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token);
    if (e == nullptr || e->value == value) continue;
    // Kept on purpose when clearing it failed, and where the driver keeps it by design.
    const Allocation *live = p.memory.Find(e->value);
    if (live != nullptr && Refused(p, ServiceKind::PcdWrite)) continue;
    if (live != nullptr && BootScriptPcdKept(token, e->value, *live)) continue;
    problems.push_back("boot script PCD " + Hex(token) + " left at " + Hex(e->value));
  }
}

// Whatever the firmware holds must not point into memory already freed; after a failed
// entry, not into the unloaded image either, unless the firmware kept it itself.
void JudgeHeld(const Simulation &sim, bool entryFailed, const std::vector<std::string> &keptByFirmware,
               Problems &problems) {
  for (const std::string &d : sim.DanglingHeld()) {
    if (!entryFailed) {
      if (d.find("points into memory freed") != std::string::npos) problems.push_back(d);
      continue;
    }
    const bool kept = std::any_of(keptByFirmware.begin(), keptByFirmware.end(),
                                  [&](const std::string &k) { return d.rfind(k, 0) == 0; });
    if (!kept) problems.push_back(d);
  }
}

void JudgeAddresses(const Platform &p, Problems &problems) {
  for (const auto &[address, n] : RegisteredAddresses(p)) {
    if (n > 0) problems.push_back("address " + Hex(address) + " still registered");
  }
}

}  // namespace

std::vector<std::string> JudgeBoot(const BootRun &run, const SweepExpectation &expect) {
  Problems problems;
  const Simulation &sim = *run.sim;
  const Platform &p = sim.platform();
  JudgeHalts(sim, expect, problems);
  JudgeFlash(p, expect, problems);
  JudgeEntry(sim, expect, problems);
  JudgeUse(run, problems);
  const bool entryFailed = sim.entryStatus && EFI_ERROR(*sim.entryStatus);
  if (!entryFailed) {
    JudgeHeld(sim, false, {}, problems);
    return problems;
  }
  JudgeCallbacks(p, problems);
  const std::vector<std::string> keptByFirmware = JudgeImageHandle(p, expect, problems);
  JudgeBootScriptPcds(p, expect, problems);
  JudgeHeld(sim, true, keptByFirmware, problems);
  JudgeAddresses(p, problems);
  return problems;
}

}  // namespace sim
