// The scenario sections of the firmware core.
#include <cstring>
#include <map>
#include <tuple>

#include "Host/Platform/Areas.h"
#include "Host/Platform/DriverImage.h"
#include "Host/Platform/BootEvents.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Scenario/ServiceCall.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

void LoadDriver(ScenarioReader &r, Scenario &s) {
  ScenarioSection sec = r.Section("driver");
  if (!sec) return;
  sec.Bool("display_policy_override", s.displayPolicyOverride);
  if (auto v = sec.String("image_type")) {
    if (*v != "boot-service" && *v != "runtime") sec.Fail("image_type", "expected \"boot-service\" or \"runtime\"");
    s.runtimeImage = (*v == "runtime");
  }
}

void LoadFirmware(ScenarioReader &r, Scenario &s) {
  ScenarioSection sec = r.Section("firmware");
  if (!sec) return;
  if (auto v = sec.String("variable_services")) {
    if (*v != "available" && *v != "not-available-yet") {
      sec.Fail("variable_services", "expected \"available\" or \"not-available-yet\"");
    }
    s.variableServicesAvailable = (*v == "available");
  }
  sec.Int("tpl", s.entryTpl, 1, 31);
  sec.Int("poll_budget", s.pollBudget, 1, INT64_MAX);
  sec.Int("watchdog_seconds", s.watchdogSeconds, 0, 3600);
}

// SMRAM ranges lie below 4 GiB in whole pages and do not overlap.
void LoadSmram(ScenarioReader &r, Scenario &s) {
  const ScenarioTables ranges = r.Sections("smm.smram");
  if (ranges.empty()) return;
  if (ranges.size() > 16) ranges.Fail("at most 16 SMRAM ranges");
  s.smram.clear();
  for (size_t i = 0; i < ranges.size(); ++i) {
    ScenarioSection sec = ranges[i];
    const auto base = sec.Int("base", 0, 0xFFFFF000);
    const auto size = sec.Int("size", 0x1000, 0x10000000);
    if (!base || !size) sec.Fail("an SMRAM range needs base and size");
    const SmramRange range{static_cast<uint64_t>(*base), static_cast<uint64_t>(*size)};
    if ((range.base | range.size) % EFI_PAGE_SIZE != 0) sec.Fail("base and size must be whole 4 KiB pages");
    if (range.base + range.size > 0x100000000ULL) sec.Fail("the range must end at or below 4 GiB");
    for (const SmramRange &o : s.smram) {
      if (range.base < o.base + o.size && o.base < range.base + range.size) sec.Fail("overlaps another range");
    }
    s.smram.push_back(range);
  }
}

void LoadSmm(ScenarioReader &r, Scenario &s) {
  LoadSmram(r, s);
  ScenarioSection sec = r.Section("smm");
  if (!sec) return;
  sec.Bool("base_protocol", s.smmBasePresent);
  sec.Bool("in_smm", s.inSmm);
  sec.Bool("smram_hob", s.smramHob);
  if (s.inSmm && !s.smmBasePresent) sec.Fail("in_smm", "running in SMM needs smm.base_protocol = true");
  sec.PresenceOf("variable_protocol", s.smmVariable);
}

void LoadCpu(ScenarioReader &r, Scenario &s) {
  ScenarioSection sec = r.Section("cpu");
  if (!sec) return;
  if (auto v = sec.String("halt")) {
    if (*v != "stop" && *v != "continue") sec.Fail("halt", "expected \"stop\" or \"continue\"");
    s.haltContinues = (*v == "continue");
  }
}

void LoadVariables(ScenarioReader &r, Scenario &s) {
  for (ScenarioSection sec : r.Sections("variable")) {
    Variable v;
    const auto name = sec.String("name");
    if (!name || name->empty()) sec.Fail("name", "a variable needs a name");
    v.name.assign(name->begin(), name->end());
    v.guid = sec.Guid("guid").value_or(kPlatformVendorGuid);
    sec.Int("attributes", v.attributes, 0, 0xFFFFFFFF);
    sec.Bytes("data", v.data);
    s.variables.push_back(std::move(v));
  }
}

void LoadHobs(ScenarioReader &r, Scenario &s) {
  for (ScenarioSection sec : r.Sections("hob")) {
    GuidHobSpec h;
    const auto g = sec.Guid("guid");
    if (!g) sec.Fail("guid", "a GUID HOB needs its name");
    h.name = *g;
    sec.Bytes("data", h.data);
    sec.Bool("pad", h.pad);
    // HobLength is 16 bits: header, data and padding must fit in it.
    const size_t length = 24 + h.data.size();
    if ((h.pad ? (length + 7) & ~size_t{7} : length) > 0xFFFF) {
      sec.Fail("data", std::to_string(h.data.size()) + " bytes do not fit a HOB (at most " +
                                        std::to_string(h.pad ? 0xFFF8 - 24 : 0xFFFF - 24) + ")");
    }
    s.hobs.push_back(std::move(h));
  }
}

// A PCD by token space and token, for finding the same one given twice.
std::tuple<uint64_t, uint64_t, uint64_t> PcdKey(const PcdEntry &e) {
  uint64_t space[2];
  std::memcpy(space, &e.space, sizeof space);
  return {space[0], space[1], e.token};
}

void LoadPcds(ScenarioReader &r, Scenario &s) {
  const ScenarioTables tables = r.Sections("pcd");
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, size_t> seen;
  for (size_t j = 0; j < s.pcds.size(); ++j) seen.emplace(PcdKey(s.pcds[j]), j);
  for (size_t i = 0; i < tables.size(); ++i) {
    ScenarioSection sec = tables[i];
    PcdEntry e;
    const auto space = sec.Guid("space");
    if (!space) sec.Fail("space", "a PCD needs its token space GUID");
    e.space = *space;
    if (!sec.Int("token", e.token, 0, 0xFFFFFFFF)) sec.Fail("token", "a PCD needs its token number");
    const std::string type = sec.String("type").value_or("u64");
    static const std::pair<const char *, PcdKind> kKinds[] = {{"u8", PcdKind::U8},     {"u16", PcdKind::U16},
                                                              {"u32", PcdKind::U32},   {"u64", PcdKind::U64},
                                                              {"bool", PcdKind::Bool}, {"ptr", PcdKind::Ptr}};
    bool known = false;
    for (const auto &[n, k] : kKinds) {
      if (type == n) {
        e.kind = k;
        known = true;
      }
    }
    if (!known) sec.Fail("type", "expected u8, u16, u32, u64, bool or ptr");
    if (e.kind == PcdKind::Ptr) {
      sec.Bytes("bytes", e.bytes);
    } else {
      const int64_t max = e.kind == PcdKind::U8 ? 0xFF : e.kind == PcdKind::U16 ? 0xFFFF
                          : e.kind == PcdKind::U32 ? 0xFFFFFFFF : e.kind == PcdKind::Bool ? 1 : INT64_MAX;
      const int64_t min = e.kind == PcdKind::U64 ? INT64_MIN : 0;
      sec.Int("value", e.value, min, max);
    }
    if (auto status = sec.Status("status")) s.pcdStatuses.push_back({e.space, e.token, *status});
    const auto [it, added] = seen.emplace(PcdKey(e), s.pcds.size());
    if (!added) {
      sec.Fail("token", "token " + Hex(e.token) + " of this space is already pcd[" + std::to_string(it->second) + "]");
    }
    s.pcds.push_back(std::move(e));
  }
}

void LoadFaults(ScenarioReader &r, Scenario &s) {
  for (ScenarioSection sec : r.Sections("fault")) {
    FaultSpec f;
    if (!sec.String("service", f.service)) sec.Fail("service", "a fault names the service to fail");
    LoadServiceCall(sec, s, f.service, f.call, f.caller);
    if (auto v = sec.Status("status")) f.status = *v;
    s.faults.push_back(f);
  }
}

// Each instance is one query per display controller, each in the report: the driver
// answers a few instances, and past this many a list is a mistake, not a test.
constexpr size_t kMaxQueryInstances = 4096;

void LoadBoot(ScenarioReader &r, Scenario &s) {
  ScenarioSection sec = r.Section("boot");
  if (!sec) return;
  if (const ScenarioValues a = sec.Array("query_instances")) {
    if (a.size() > kMaxQueryInstances) {
      sec.Fail("query_instances", std::to_string(a.size()) + " instances: at most " + std::to_string(kMaxQueryInstances));
    }
    s.queryInstances.clear();
    for (size_t i = 0; i < a.size(); ++i) {
      const auto v = a[i].AsInt();
      if (!v || *v < 0) r.Fail(a[i].Path(), "expected an instance number");
      s.queryInstances.push_back(static_cast<uint64_t>(*v));
    }
  }
  if (const ScenarioValues a = sec.Array("events")) {
    s.events.clear();
    for (size_t i = 0; i < a.size(); ++i) {
      const auto v = a[i].AsString();
      if (!v) r.Fail(a[i].Path(), "expected an event name");
      if (FindBootEvent(*v) == nullptr) {
        std::string known;
        for (const BootEvent &e : BootEvents()) known += std::string(known.empty() ? "" : ", ") + e.name;
        r.Fail(a[i].Path(), "unknown boot event \"" + *v + "\" (known: " + known + ")");
      }
      s.events.push_back(*v);
    }
  }
}

}  // namespace

void LoadCoreSections(ScenarioReader &r, Scenario &s) {
  LoadDriver(r, s);
  LoadFirmware(r, s);
  LoadSmm(r, s);
  LoadCpu(r, s);
}

void LoadCoreLists(ScenarioReader &r, Scenario &s) {
  LoadVariables(r, s);
  LoadHobs(r, s);
  LoadPcds(r, s);
  LoadFaults(r, s);
  LoadBoot(r, s);
}

}  // namespace sim
