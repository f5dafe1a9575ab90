// The sweep's judge: everything wrong with one boot, stage by stage, in the order the
// report lists it.
#include <algorithm>
#include <cctype>
#include <map>

#include "Guid/PcdTokenSpaces.h"
#include "Host/Firmware/Services.h"
#include "Host/Platform/Allowances.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/Report.h"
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
      problems.push_back(std::string(OutcomeName(a.outcome)) + " during " + sim.abortPhase +
                         (sim.abortCallback.empty() ? "" : ", in " + sim.abortCallback) + ": " + a.detail);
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

// An address still registered after a failed entry, unless the platform refused the
// withdrawal: the driver cannot take back what the producer will not let go, and it
// has no status to look at. Each refused withdrawal excuses one address.
void JudgeAddresses(const Simulation &sim, Problems &problems) {
  const Platform &p = sim.platform();
  const auto refused = static_cast<size_t>(std::count_if(p.injections.begin(), p.injections.end(), [](const Platform::Injection &i) {
    return i.service == Svc("AddressRegistration.UnregisterAddress").name;
  }));
  std::vector<std::string> still;
  for (const auto &[address, n] : RegisteredAddresses(p)) {
    if (n <= 0) continue;
    const std::string name = sim.image().NameAt(address);
    still.push_back("address " + AddressText(sim, address) + (name.empty() ? "" : " (" + name + ")") + " still registered");
  }
  if (still.size() <= refused) return;
  for (std::string &s : still) {
    if (refused != 0) s += " (" + std::to_string(refused) + " withdrawal(s) refused, " + std::to_string(still.size()) + " left)";
    problems.push_back(std::move(s));
  }
}

// Where the host puts its heap, its stack and its shared objects: another place on every
// run. What the platform maps there (the arena, the flash window) stays where it is.
bool HostPlace(const Platform &p, uint64_t value) {
  if (value < 0x550000000000ULL || value >= 0x800000000000ULL) return false;
  for (const MappedRange &r : p.MappedRanges()) {
    if (value >= r.base && value - r.base < r.size) return false;
  }
  return true;
}

// The host loads the driver's image wherever it likes: an address inside it is printed
// as the reports print it, and any other host address by what it is, so that two runs
// of a sweep give the same bytes.
std::string StableText(const Simulation &sim, const std::string &text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool starts = text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                        (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])));
    if (!starts) {
      out += text[i++];
      continue;
    }
    size_t end = i + 2;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string token = text.substr(i, end - i);
    const uint64_t value = end - i <= 18 ? std::stoull(token.substr(2), nullptr, 16) : 0;
    if (value != 0 && sim.platform().InDriverImage(value)) {
      out += AddressText(sim, value);
    } else {
      out += HostPlace(sim.platform(), value) ? "a host address" : token;
    }
    i = end;
  }
  return out;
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
  } else {
    JudgeCallbacks(p, problems);
    const std::vector<std::string> keptByFirmware = JudgeImageHandle(p, expect, problems);
    JudgeBootScriptPcds(p, expect, problems);
    JudgeHeld(sim, true, keptByFirmware, problems);
    JudgeAddresses(sim, problems);
  }
  for (std::string &text : problems) text = StableText(sim, text);
  return problems;
}

}  // namespace sim
