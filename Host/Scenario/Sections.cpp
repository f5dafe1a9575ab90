// The scenario sections of the firmware core and the display configuration service.
#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "Host/Platform/Areas.h"
#include "Host/Platform/DriverImage.h"
#include "Host/Platform/BootEvents.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Scenario/ServiceCall.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

void LoadDriver(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("driver");
  if (t == nullptr) return;
  if (auto v = r.Bool(*t, "driver", "display_policy_override")) s.displayPolicyOverride = *v;
  if (auto v = r.String(*t, "driver", "image_type")) {
    if (*v != "boot-service" && *v != "runtime") r.Fail("driver.image_type", "expected \"boot-service\" or \"runtime\"");
    s.runtimeImage = (*v == "runtime");
  }
}

void LoadFirmware(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("firmware");
  if (t == nullptr) return;
  if (auto v = r.String(*t, "firmware", "variable_services")) {
    if (*v != "available" && *v != "not-available-yet") {
      r.Fail("firmware.variable_services", "expected \"available\" or \"not-available-yet\"");
    }
    s.variableServicesAvailable = (*v == "available");
  }
  if (auto v = r.Int(*t, "firmware", "tpl", 1, 31)) s.entryTpl = static_cast<uint64_t>(*v);
  if (auto v = r.Int(*t, "firmware", "poll_budget", 1, INT64_MAX)) s.pollBudget = static_cast<uint64_t>(*v);
  if (auto v = r.Int(*t, "firmware", "watchdog_seconds", 0, 3600)) s.watchdogSeconds = static_cast<unsigned>(*v);
}

// SMRAM ranges lie below 4 GiB in whole pages and do not overlap.
void LoadSmram(ScenarioReader &r, Scenario &s) {
  const auto ranges = r.TableArray("smm.smram");
  if (ranges.empty()) return;
  if (ranges.size() > 16) r.Fail("smm.smram", "at most 16 SMRAM ranges");
  s.smram.clear();
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string path = "smm.smram[" + std::to_string(i) + "]";
    const auto base = r.Int(*ranges[i], path, "base", 0, 0xFFFFF000);
    const auto size = r.Int(*ranges[i], path, "size", 0x1000, 0x10000000);
    if (!base || !size) r.Fail(path, "an SMRAM range needs base and size");
    const SmramRange range{static_cast<uint64_t>(*base), static_cast<uint64_t>(*size)};
    if ((range.base | range.size) % EFI_PAGE_SIZE != 0) r.Fail(path, "base and size must be whole 4 KiB pages");
    if (range.base + range.size > 0x100000000ULL) r.Fail(path, "the range must end at or below 4 GiB");
    for (const SmramRange &o : s.smram) {
      if (range.base < o.base + o.size && o.base < range.base + range.size) r.Fail(path, "overlaps another range");
    }
    s.smram.push_back(range);
  }
}

void LoadSmm(ScenarioReader &r, Scenario &s) {
  LoadSmram(r, s);
  const toml::table *t = r.Table("smm");
  if (t == nullptr) return;
  if (auto v = r.Bool(*t, "smm", "base_protocol")) s.smmBasePresent = *v;
  if (auto v = r.Bool(*t, "smm", "in_smm")) s.inSmm = *v;
  if (auto v = r.Bool(*t, "smm", "smram_hob")) s.smramHob = *v;
  if (s.inSmm && !s.smmBasePresent) r.Fail("smm.in_smm", "running in SMM needs smm.base_protocol = true");
  if (auto v = r.PresenceOf(*t, "smm", "variable_protocol")) s.smmVariable = *v;
}

void LoadCpu(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("cpu");
  if (t == nullptr) return;
  if (auto v = r.String(*t, "cpu", "halt")) {
    if (*v != "stop" && *v != "continue") r.Fail("cpu.halt", "expected \"stop\" or \"continue\"");
    s.haltContinues = (*v == "continue");
  }
}

void LoadPci(ScenarioReader &r, Scenario &s) {
  const auto tables = r.TableArray("pci");
  if (tables.empty()) return;
  s.pci.clear();
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string path = "pci[" + std::to_string(i) + "]";
    const toml::table &t = *tables[i];
    PciControllerSpec c;
    c.name = "pci" + std::to_string(i);
    if (auto v = r.String(t, path, "name")) c.name = *v;
    if (auto v = r.Int(t, path, "vendor", 0, 0xFFFF)) c.vendor = static_cast<uint16_t>(*v);
    if (auto v = r.Int(t, path, "device", 0, 0xFFFF)) c.device = static_cast<uint16_t>(*v);
    if (auto v = r.Int(t, path, "class", 0, 0xFFFFFF)) c.classCode = static_cast<uint32_t>(*v);
    if (auto v = r.Bool(t, path, "config_read_fails")) c.configReadFails = *v;
    if (auto v = r.Bool(t, path, "pci_io")) c.hasPciIo = *v;
    s.pci.push_back(c);
  }
}

void LoadDisplay(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("display");
  if (t == nullptr) return;
  if (auto v = r.Int(*t, "display", "status_byte", 0, 0xFF)) s.displayStatusByte = static_cast<uint8_t>(*v);
  if (const toml::array *a = r.Array(*t, "display", "user_choice")) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < a->size(); ++i) {
      const auto v = (*a)[i].value<int64_t>();
      if (!(*a)[i].is_integer() || !v || *v < 0 || *v > 0xFFFFFFFF) {
        r.Fail("display.user_choice[" + std::to_string(i) + "]", "expected a 32-bit display ID");
      }
      ids.push_back(static_cast<uint32_t>(*v));
    }
    s.variables.push_back({u"UserVgaSelection", kPlatformVendorGuid, 0x7, AdrDevicePath(ids)});
  }
}

void LoadPlatformInfo(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("platform_info");
  if (t == nullptr) return;
  PlatformInfoSpec p;
  if (auto v = r.Bool(*t, "platform_info", "info_block")) p.infoBlock = *v;
  if (const toml::array *a = r.Array(*t, "platform_info", "connectors")) {
    for (size_t i = 0; i < a->size(); ++i) {
      const std::string path = "platform_info.connectors[" + std::to_string(i) + "]";
      const toml::node &e = (*a)[i];
      ConnectorSpec c;
      // The last entry ends the table unless the scenario sets the flags itself.
      c.flags = (i + 1 == a->size()) ? 0x80000000U : 0;
      if (e.is_integer()) {
        const int64_t v = *e.value<int64_t>();
        if (v < 0 || v > 255) r.Fail(path, "connector type must be 0..255");
        c.type = static_cast<uint8_t>(v);
      } else if (e.is_table()) {
        // [{type = 1}, ...] is an array of tables to TOML: its keys are read here.
        const toml::table &ct = *e.as_table();
        r.MarkRead(e);
        for (const auto &[k, _] : ct) {
          if (k != "type" && k != "flags") r.Fail(KeyPath(path, std::string(k.str())), "unknown key");
        }
        const auto type = r.Int(ct, path, "type", 0, 255);
        if (!type) r.Fail(KeyPath(path, "type"), "expected a connector type 0..255");
        c.type = static_cast<uint8_t>(*type);
        if (auto f = r.Int(ct, path, "flags", 0, 0xFFFFFFFF)) c.flags = static_cast<uint32_t>(*f);
      } else {
        r.Fail(path, "expected a connector type or a table {type = .., flags = ..}");
      }
      p.connectors.push_back(c);
    }
  }
  if (p.infoBlock && p.connectors.empty()) r.Fail("platform_info.connectors", "a connector table needs an entry");
  // The driver walks the table until an entry whose Flags are exactly the end mark.
  if (!p.connectors.empty() && std::none_of(p.connectors.begin(), p.connectors.end(), [](const ConnectorSpec &c) {
        return c.flags == 0x80000000U;
      })) {
    r.Fail("platform_info.connectors", "no entry ends the table (flags = 0x80000000)");
  }
  s.platformInfo = p;
}

void LoadVariables(ScenarioReader &r, Scenario &s) {
  const auto tables = r.TableArray("variable");
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string path = "variable[" + std::to_string(i) + "]";
    const toml::table &t = *tables[i];
    Variable v;
    const auto name = r.String(t, path, "name");
    if (!name || name->empty()) r.Fail(KeyPath(path, "name"), "a variable needs a name");
    v.name.assign(name->begin(), name->end());
    v.guid = r.Guid(t, path, "guid").value_or(kPlatformVendorGuid);
    if (auto a = r.Int(t, path, "attributes", 0, 0xFFFFFFFF)) v.attributes = static_cast<uint32_t>(*a);
    v.data = r.Bytes(t, path, "data").value_or(std::vector<uint8_t>{});
    s.variables.push_back(std::move(v));
  }
}

void LoadHobs(ScenarioReader &r, Scenario &s) {
  const auto tables = r.TableArray("hob");
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string path = "hob[" + std::to_string(i) + "]";
    GuidHobSpec h;
    const auto g = r.Guid(*tables[i], path, "guid");
    if (!g) r.Fail(KeyPath(path, "guid"), "a GUID HOB needs its name");
    h.name = *g;
    h.data = r.Bytes(*tables[i], path, "data").value_or(std::vector<uint8_t>{});
    if (auto p = r.Bool(*tables[i], path, "pad")) h.pad = *p;
    // HobLength is 16 bits: header, data and padding must fit in it.
    const size_t length = 24 + h.data.size();
    if ((h.pad ? (length + 7) & ~size_t{7} : length) > 0xFFFF) {
      r.Fail(KeyPath(path, "data"), std::to_string(h.data.size()) + " bytes do not fit a HOB (at most " +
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
  const auto tables = r.TableArray("pcd");
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, size_t> seen;
  for (size_t j = 0; j < s.pcds.size(); ++j) seen.emplace(PcdKey(s.pcds[j]), j);
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string path = "pcd[" + std::to_string(i) + "]";
    const toml::table &t = *tables[i];
    PcdEntry e;
    const auto space = r.Guid(t, path, "space");
    if (!space) r.Fail(KeyPath(path, "space"), "a PCD needs its token space GUID");
    e.space = *space;
    const auto token = r.Int(t, path, "token", 0, 0xFFFFFFFF);
    if (!token) r.Fail(KeyPath(path, "token"), "a PCD needs its token number");
    e.token = static_cast<uint64_t>(*token);
    const std::string type = r.String(t, path, "type").value_or("u64");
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
    if (!known) r.Fail(KeyPath(path, "type"), "expected u8, u16, u32, u64, bool or ptr");
    if (e.kind == PcdKind::Ptr) {
      e.bytes = r.Bytes(t, path, "bytes").value_or(std::vector<uint8_t>{});
    } else {
      const int64_t max = e.kind == PcdKind::U8 ? 0xFF : e.kind == PcdKind::U16 ? 0xFFFF
                          : e.kind == PcdKind::U32 ? 0xFFFFFFFF : e.kind == PcdKind::Bool ? 1 : INT64_MAX;
      const int64_t min = e.kind == PcdKind::U64 ? INT64_MIN : 0;
      if (auto v = r.Int(t, path, "value", min, max)) e.value = static_cast<uint64_t>(*v);
    }
    if (auto status = r.Status(t, path, "status")) s.pcdStatuses.push_back({e.space, e.token, *status});
    const auto [it, added] = seen.emplace(PcdKey(e), s.pcds.size());
    if (!added) {
      r.Fail(KeyPath(path, "token"), "token " + Hex(e.token) + " of this space is already pcd[" + std::to_string(it->second) + "]");
    }
    s.pcds.push_back(std::move(e));
  }
}

void LoadFaults(ScenarioReader &r, Scenario &s) {
  const auto tables = r.TableArray("fault");
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string path = "fault[" + std::to_string(i) + "]";
    FaultSpec f;
    const auto service = r.String(*tables[i], path, "service");
    if (!service) r.Fail(KeyPath(path, "service"), "a fault names the service to fail");
    f.service = *service;
    LoadServiceCall(r, *tables[i], path, s, f.service, f.call, f.caller);
    if (auto v = r.Status(*tables[i], path, "status")) f.status = *v;
    s.faults.push_back(f);
  }
}

// Each instance is one query per display controller, each in the report: the driver
// answers a few instances, and past this many a list is a mistake, not a test.
constexpr size_t kMaxQueryInstances = 4096;

void LoadBoot(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("boot");
  if (t == nullptr) return;
  if (const toml::array *a = r.Array(*t, "boot", "query_instances")) {
    if (a->size() > kMaxQueryInstances) {
      r.Fail("boot.query_instances", std::to_string(a->size()) + " instances: at most " +
                                         std::to_string(kMaxQueryInstances));
    }
    s.queryInstances.clear();
    for (size_t i = 0; i < a->size(); ++i) {
      const auto v = (*a)[i].value<int64_t>();
      if (!v || *v < 0) r.Fail("boot.query_instances[" + std::to_string(i) + "]", "expected an instance number");
      s.queryInstances.push_back(static_cast<uint64_t>(*v));
    }
  }
  if (const toml::array *a = r.Array(*t, "boot", "events")) {
    s.events.clear();
    for (size_t i = 0; i < a->size(); ++i) {
      const auto v = (*a)[i].value<std::string>();
      if (!v) r.Fail("boot.events[" + std::to_string(i) + "]", "expected an event name");
      if (FindBootEvent(*v) == nullptr) {
        std::string known;
        for (const BootEvent &e : BootEvents()) known += std::string(known.empty() ? "" : ", ") + e.name;
        r.Fail("boot.events[" + std::to_string(i) + "]", "unknown boot event \"" + *v + "\" (known: " + known + ")");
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
  LoadPci(r, s);
  LoadDisplay(r, s);
  LoadPlatformInfo(r, s);
  LoadVariables(r, s);
  LoadHobs(r, s);
  LoadPcds(r, s);
  LoadFaults(r, s);
  LoadBoot(r, s);
}

}  // namespace sim
