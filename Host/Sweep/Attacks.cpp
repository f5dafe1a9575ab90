// The attack sweep's runner and report: the learning boot, the hostile values of each
// field it read, one boot per value, the table and the JSON.
#include "Host/Sweep/Attacks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Host/Platform/Areas.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/Sweep/Observed.h"
#include "Host/Sweep/Sweep.h"

namespace sim {
namespace {

// The memory a [[tamper]] can change in place: what others write while the driver runs.
constexpr const char *kWatched[] = {"boot_script.record", "boot_script.table", "smm_communication.region_table",
                                    "smm_communication.buffer"};

uint64_t Value(const uint8_t *bytes, unsigned width) {
  uint64_t v = 0;
  std::memcpy(&v, bytes, std::min(width, 8u));
  return width >= 8 ? v : v & ((uint64_t{1} << (width * 8)) - 1);
}

uint64_t AllOnes(unsigned width) { return width >= 8 ? UINT64_MAX : (uint64_t{1} << (width * 8)) - 1; }

struct Seen {
  size_t callsBefore;
  uint64_t value;
};

struct Learnt {
  AttackField field;
  std::vector<Seen> seen;  // every read, in order
  size_t callsBefore = 0;  // of the first read
  std::string service;     // the call before the first read
  uint32_t call = 0;
};

std::string MomentOf(const Platform &p, size_t callsBefore, std::string &service, uint32_t &call) {
  if (callsBefore == 0 || callsBefore > p.calls.size()) return {};
  const Platform::CallRecord &r = p.calls[callsBefore - 1];
  service = r.service;
  call = r.call;
  return "as call " + std::to_string(r.call) + " of " + r.service + " returns";
}

// The innermost driver function with a name: inlined helpers and functions of an
// anonymous namespace have none of their own in the host build.
std::string CallerOf(const Platform &p, const Walls::ReadSeen &r) {
  for (uint64_t pc : r.stack) {
    if (pc == 0) break;
    const std::string name = p.FunctionName(pc);
    if (name.rfind("0x", 0) != 0) return name;
  }
  return "the driver image";
}

// Each read split into the fields an attacker sets: a read wider than a pointer is a run
// of pointer-sized fields; a width the watch could not tell is taken byte by byte.
std::vector<Learnt> Fields(const Platform &p) {
  std::map<std::tuple<std::string, uint64_t, unsigned, std::string>, size_t> index;
  std::vector<Learnt> out;
  for (const Walls::ReadSeen &r : p.walls.reads) {
    const uint64_t offset = r.address - r.base;
    const unsigned width = r.width == 0 ? 1 : r.width;
    for (unsigned part = 0; part < width; part += 8) {
      const unsigned w = std::min(width - part, 8u);
      const std::string caller = CallerOf(p, r);
      const auto key = std::make_tuple(std::string(r.object), offset + part, w, caller);
      auto [it, fresh] = index.emplace(key, out.size());
      if (fresh) {
        Learnt l;
        l.field.object = r.object;
        l.field.offset = offset + part;
        l.field.width = w;
        l.field.caller = caller;
        l.field.phase = r.phase < p.phases.size() ? p.phases[r.phase] : Platform::kStartUpPhase;
        l.field.value = Value(r.bytes + part, w);
        l.callsBefore = r.callsBefore;
        l.field.moment = MomentOf(p, r.callsBefore, l.service, l.call);
        out.push_back(std::move(l));
      }
      Learnt &l = out[it->second];
      ++l.field.reads;
      l.seen.push_back({r.callsBefore, Value(r.bytes + part, w)});
    }
  }
  return out;
}

struct Hostile {
  std::string kind;
  uint64_t value;
};

// The nearest other field of the same object the same function read: what a length or
// an end is added to.
const Learnt *Neighbour(const std::vector<Learnt> &all, const Learnt &l) {
  const Learnt *best = nullptr;
  for (const Learnt &o : all) {
    if (&o == &l || o.field.object != l.field.object || o.field.caller != l.field.caller) continue;
    const auto distance = [&](const Learnt &x) {
      return x.field.offset > l.field.offset ? x.field.offset - l.field.offset : l.field.offset - x.field.offset;
    };
    if (best == nullptr || distance(o) < distance(*best)) best = &o;
  }
  return best;
}

std::vector<Hostile> HostileValues(const Platform &p, const std::vector<Learnt> &all, const Learnt &l) {
  const unsigned w = l.field.width;
  std::vector<Hostile> values;
  if (w == 8) {
    if (!p.memory.Smram().empty()) values.push_back({"SMRAM base", p.memory.Smram().front().base});
    if (const auto own = p.memory.DriverSmramPages(); !own.empty()) {
      values.push_back({"the driver's own SMRAM", own.back().first});
    }
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the driver's copies go through the sanitizer, which checks a
    // device window against its own map of memory and ends the process, before the fault
    // the guard turns into a crash: the value is tried in the plain build only.
    const auto &mmio = p.bus.MmioRanges();
    const auto device = std::find_if(mmio.begin(), mmio.end(), [](const Bus::MmioRange &r) { return r.device != nullptr; });
    if (device != mmio.end()) values.push_back({"device window " + device->name, device->base});
#endif
  }
  if (w == 8 || w == 4) {
    // Added to the neighbour it wraps to 0x10; beside a small or no neighbour, the field
    // alone is 0x10 short of wrapping.
    const Learnt *n = Neighbour(all, l);
    const uint64_t with = n != nullptr ? n->field.value & AllOnes(w) : 0;
    const uint64_t wrap = with > 0x10 ? AllOnes(w) - with + 0x11 : AllOnes(w) - 0xF;
    values.push_back({w == 8 ? "wraps 64 bits" : "wraps 32 bits", wrap});
  }
  values.push_back({"0", 0});
  values.push_back({"all ones", AllOnes(w)});
  // A value that means something else than what it read: the same value is no attack.
  values.erase(std::remove_if(values.begin(), values.end(), [&](const Hostile &h) { return h.value == l.field.value; }),
               values.end());
  return values;
}

std::string BytesText(uint64_t value, unsigned width) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < width; ++i) {
    const auto b = static_cast<uint8_t>(value >> (8 * i));
    if (i != 0) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::vector<uint8_t> BytesOf(uint64_t value, unsigned width) {
  std::vector<uint8_t> out(width);
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

std::string Describe(const Simulation &sim) {
  if (sim.abort) {
    return std::string(OutcomeName(sim.abort->outcome)) + " during " + sim.abortPhase +
           (sim.abortCallback.empty() ? "" : ", in " + sim.abortCallback);
  }
  return "entry " + (sim.entryStatus ? StatusName(*sim.entryStatus) : std::string("(no return)"));
}

struct Baseline {
  std::vector<uint32_t> halts;
  std::optional<uint64_t> flashBase;
};

}  // namespace

size_t AttackResult::Passed() const {
  return static_cast<size_t>(std::count_if(cases.begin(), cases.end(), [](const AttackCase &c) { return c.Passed(); }));
}

size_t AttackResult::Failed() const { return cases.size() - Passed() + (listingProblems.empty() ? 0 : 1); }

AttackResult RunAttacks(const Scenario &given) {
  Scenario scenario = given;
  scenario.keepTrace = false;
  AttackResult result;
  result.scenario = scenario.name;
  Baseline base;
  std::vector<AttackCase> cases;
  {
    std::vector<EFI_GUID> imageProtocols;
    std::vector<std::pair<uint64_t, uint64_t>> pcds;
    BootRun run = RunBoot(scenario, [&](Simulation &sim) {
      Platform &p = sim.platform();
      imageProtocols = ProtocolsOn(p.protocols, p.imageHandle);
      pcds = BootScriptPcds(p);
      p.walls.watchObjects = [&p](std::vector<Walls::WatchedObject> &out) {
        for (const char *name : kWatched) {
          if (const auto place = TamperTargetPlace(p, name)) out.push_back({name, place->first, place->second});
        }
      };
    });
    Platform &p = run.sim->platform();
    p.walls.watchObjects = nullptr;
    base.halts = HaltCodes(p);
    base.flashBase = FlashBase(p);
    result.listingOutcome = Describe(*run.sim);
    result.listingProblems = JudgeBoot(run, {run.sim->entryStatus, base.halts, std::nullopt, imageProtocols, pcds});
    const std::vector<Learnt> learnt = Fields(p);
    for (const Learnt &l : learnt) {
      result.fields.push_back(l.field);
      if (l.field.moment.empty()) continue;
      auto attack = [&](const std::string &kind, uint64_t value, const std::string &service, uint32_t call) {
        AttackCase c;
        c.field = l.field;
        c.kind = kind;
        c.value = value;
        c.tamper.target = l.field.object;
        c.tamper.offset = l.field.offset;
        c.tamper.bytes = BytesOf(value, l.field.width);
        c.tamper.service = service;
        c.tamper.call = call;
        c.tamper.attack = true;
        cases.push_back(std::move(c));
      };
      for (const Hostile &h : HostileValues(p, learnt, l)) attack(h.kind, h.value, l.service, l.call);
      // A double fetch: the same function read it again after a later call, in the same
      // phase; it changes after the first read.
      for (const Seen &s : l.seen) {
        if (s.callsBefore == l.callsBefore) continue;
        std::string service;
        uint32_t call = 0;
        if (MomentOf(p, s.callsBefore, service, call).empty()) break;
        attack("changed between two reads", ~s.value & AllOnes(l.field.width), service, call);
        break;
      }
    }
  }  // the learning boot is gone before the others run, which then get the same platform
  for (AttackCase &c : cases) {
    Scenario s = scenario;
    s.tampers.push_back(c.tamper);
    std::vector<EFI_GUID> imageProtocols;
    std::vector<std::pair<uint64_t, uint64_t>> pcds;
    const BootRun run = RunBoot(s, [&](Simulation &sim) {
      Platform &p = sim.platform();
      imageProtocols = ProtocolsOn(p.protocols, p.imageHandle);
      pcds = BootScriptPcds(p);
    });
    const Platform &p = run.sim->platform();
    const TamperRecord &r = p.tamperRecords.back();
    c.applied = r.applied;
    c.outcome = Describe(*run.sim);
    if (!r.applied) c.outcome += "; the value was never written: " + (r.missed.empty() ? "its moment never came" : r.missed);
    // The driver may refuse what it read and fail its entry: what a failed entry must
    // undo is judged then, not the status.
    c.problems = JudgeBoot(run, {std::nullopt, base.halts, base.flashBase, imageProtocols, pcds});
  }
  result.cases = std::move(cases);
  return result;
}

std::string AttackReplayLine(const AttackCase &c) {
  const TamperSpec &t = c.tamper;
  return "tamper = [{ target = \"" + t.target + "\", offset = " + std::to_string(t.offset) + ", bytes = \"" +
         BytesText(c.value, c.field.width) + "\", service = \"" + t.service + "\", call = " + std::to_string(t.call) +
         " }]";
}

nlohmann::json AttackJson(const AttackResult &r) {
  auto field = [](const AttackField &f) {
    nlohmann::json j;
    j["object"] = f.object;
    j["offset"] = f.offset;
    j["width"] = f.width;
    j["caller"] = f.caller;
    j["phase"] = f.phase;
    j["value"] = Hex(f.value);
    j["reads"] = f.reads;
    j["moment"] = f.moment.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.moment);
    return j;
  };
  nlohmann::json j;
  j["scenario"] = r.scenario;
  j["listing"] = {{"outcome", r.listingOutcome}, {"passed", r.listingProblems.empty()}, {"problems", r.listingProblems}};
  nlohmann::json fields = nlohmann::json::array();
  for (const AttackField &f : r.fields) fields.push_back(field(f));
  j["fields"] = fields;
  nlohmann::json cases = nlohmann::json::array();
  for (const AttackCase &c : r.cases) {
    nlohmann::json one;
    one["field"] = field(c.field);
    one["kind"] = c.kind;
    one["value"] = Hex(c.value);
    one["applied"] = c.applied;
    one["outcome"] = c.outcome;
    one["passed"] = c.Passed();
    one["problems"] = c.problems;
    one["replay"] = AttackReplayLine(c);
    cases.push_back(one);
  }
  j["cases"] = cases;
  j["passed"] = r.Passed();
  j["failed"] = r.Failed();
  return j;
}

void AttackText(const AttackResult &r, std::ostream &out) {
  out << "Attack sweep of \"" << r.scenario << "\": " << r.fields.size() << " fields of memory others can change read, "
      << r.cases.size() << " attacks\n";
  out << "  boot without attacks: " << r.listingOutcome << (r.listingProblems.empty() ? "" : "  FAILED") << "\n";
  for (const std::string &p : r.listingProblems) out << "      " << p << "\n";
  auto fieldText = [](const AttackField &f) { return f.object + "+" + std::to_string(f.offset); };
  const std::vector<std::string> head = {"#", "field", "width", "value", "caller", "during", "verdict"};
  std::vector<std::vector<std::string>> rows, under;
  size_t i = 0;
  for (const AttackCase &c : r.cases) {
    rows.push_back({std::to_string(++i), fieldText(c.field), std::to_string(c.field.width),
                    Hex(c.value) + " (" + c.kind + ")", c.field.caller, c.field.phase,
                    (c.Passed() ? "passed: " : "FAILED: ") + c.outcome});
    std::vector<std::string> lines = c.problems;
    lines.push_back("replay: " + AttackReplayLine(c));
    under.push_back(std::move(lines));
  }
  if (!rows.empty()) TableText(head, rows, under, out);
  std::vector<const AttackField *> unplaced;
  for (const AttackField &f : r.fields) {
    if (f.moment.empty()) unplaced.push_back(&f);
  }
  if (!unplaced.empty()) {
    out << "\nRead before any service call of the boot, so no [[tamper]] reaches them first:\n";
    for (const AttackField *f : unplaced) {
      out << "  " << fieldText(*f) << " (" << f->width << " bytes) by " << f->caller << " during " << f->phase << "\n";
    }
  }
  out << "\n" << r.Passed() << " passed, " << r.Failed() << " failed\n";
}

}  // namespace sim
