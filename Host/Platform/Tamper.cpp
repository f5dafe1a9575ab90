// The targets a [[tamper]] can change are found as another agent finds them: through
// the PCDs, the configuration tables and the variable store, at the moment it writes.
#include "Host/Platform/Tamper.h"

#include <algorithm>
#include <cstring>

#include "Guid/BootScript.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/BootEvents.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Scenario/ServiceCall.h"
#include "Host/Report/Status.h"
#include "Protocol/SmmCommunication.h"

namespace sim {
namespace {

constexpr uint64_t kRecordBytes = sizeof(BOOT_SCRIPT_TABLE_STATE);
constexpr uint64_t kRegionHeaderBytes = sizeof(SMM_COMMUNICATION_REGION_TABLE_HEADER);

struct Place {
  uint8_t *at = nullptr;
  uint64_t size = 0;
  std::string missing;  // when at is null: why
};

// Memory the platform knows: a live allocation, a component's memory or SMRAM.
bool Known(const Platform &p, uint64_t address, uint64_t size) {
  if (address == 0 || size > UINT64_MAX - address) return false;
  if (const Allocation *a = p.memory.Find(address); a != nullptr && address + size <= a->address + a->size) return true;
  for (const auto &[start, length] : p.Objects()) {
    if (address >= start && address + size <= start + length) return true;
  }
  return p.memory.InSmram(address, size);
}

Place Checked(const Platform &p, uint64_t address, uint64_t size, const std::string &what) {
  if (!Known(p, address, size)) return {nullptr, 0, what + " at " + Hex(address) + " is not memory"};
  return {reinterpret_cast<uint8_t *>(address), size, {}};
}

Place Record(Platform &p) {
  const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS);
  if (e == nullptr || e->value == 0) return {nullptr, 0, "PcdBootScriptStateAddress names no record"};
  return Checked(p, e->value, kRecordBytes, "the record");
}

Place Table(Platform &p) {
  const Place record = Record(p);
  if (record.at == nullptr) return record;
  BOOT_SCRIPT_TABLE_STATE state;
  std::memcpy(&state, record.at, sizeof state);
  if (state.TableBase == 0) return {nullptr, 0, "the record names no table"};
  return Checked(p, state.TableBase, uint64_t{state.TablePages} * EFI_PAGE_SIZE, "the table");
}

Place RegionTable(Platform &p) {
  auto *table = static_cast<uint8_t *>(p.FindConfigurationTable(gSmmCommunicationRegionTableGuid));
  if (table == nullptr) return {nullptr, 0, "there is no region table"};
  SMM_COMMUNICATION_REGION_TABLE_HEADER h;
  std::memcpy(&h, table, sizeof h);
  return Checked(p, reinterpret_cast<uint64_t>(table), kRegionHeaderBytes + uint64_t{h.NumberOfEntries} * h.DescriptorSize,
                 "the region table");
}

// The first conventional-memory entry of at least 80 bytes, as the region table holds it now.
Place Buffer(Platform &p) {
  const Place table = RegionTable(p);
  if (table.at == nullptr) return table;
  SMM_COMMUNICATION_REGION_TABLE_HEADER h;
  std::memcpy(&h, table.at, sizeof h);
  if (h.DescriptorSize >= kDescriptorPagesEnd) {
    for (uint32_t i = 0; i < h.NumberOfEntries; ++i) {
      EFI_MEMORY_DESCRIPTOR d{};
      std::memcpy(&d, table.at + kRegionHeaderBytes + uint64_t{i} * h.DescriptorSize, kDescriptorPagesEnd);
      if (d.Type == EfiConventionalMemory && d.NumberOfPages != 0 && d.NumberOfPages <= UINT64_MAX / EFI_PAGE_SIZE &&
          d.NumberOfPages * EFI_PAGE_SIZE >= kSmallestCommBuffer) {
        return Checked(p, d.PhysicalStart, d.NumberOfPages * EFI_PAGE_SIZE, "the communication buffer");
      }
    }
  }
  return {nullptr, 0, "the region table offers no communication buffer"};
}

Place Pcd(Platform &p, const TamperSpec &t) {
  PcdEntry *e = p.pcd.Find(t.space, t.token);
  if (e == nullptr) return {nullptr, 0, "no PCD " + Hex(t.token) + " in " + GuidText(t.space)};
  // A scalar's value is little-endian in its width.
  if (e->kind != PcdKind::Ptr) return {reinterpret_cast<uint8_t *>(&e->value), PcdSize(*e), {}};
  return {e->bytes.data(), e->bytes.size(), {}};
}

Place VariableData(Platform &p, const TamperSpec &t) {
  Variable *v = p.variables.Writable(t.name, t.guid);
  if (v == nullptr) return {nullptr, 0, "no such variable"};
  return {v->data.data(), v->data.size(), {}};
}

Place Locate(Platform &p, const TamperSpec &t) {
  if (t.target == "boot_script.record") return Record(p);
  if (t.target == "boot_script.table") return Table(p);
  if (t.target == "smm_communication.region_table") return RegionTable(p);
  if (t.target == "smm_communication.buffer") return Buffer(p);
  if (t.target == "pcd") return Pcd(p, t);
  return VariableData(p, t);
}

}  // namespace

const std::vector<TamperTarget> &TamperTargets() {
  static const std::vector<TamperTarget> kTargets = {
      {"boot_script.record", "the boot script state record PcdBootScriptStateAddress names (24 bytes)"},
      {"boot_script.table", "the boot script table that record's TableBase names (TablePages x 4096 bytes)"},
      {"smm_communication.buffer", "the communication buffer the region table offers"},
      {"smm_communication.region_table", "the SMM communication region table"},
      {"pcd", "a PCD's value (space, token)"},
      {"variable", "a variable's data (name, guid)"},
  };
  return kTargets;
}

std::optional<uint64_t> TamperBound(const Scenario &s, const TamperSpec &t, std::string &problem) {
  // An area sizes the targets its keys describe.
  for (size_t i = 0; i < AreaCount(); ++i) {
    if (Areas()[i].tamperBound == nullptr) continue;
    if (std::optional<uint64_t> bound = Areas()[i].tamperBound(s, t, problem); bound || !problem.empty()) return bound;
  }
  if (t.target == "pcd") {
    for (const PcdEntry &e : s.pcds) {
      if (SameGuid(e.space, t.space) && e.token == t.token) return PcdSize(e);
    }
    return std::nullopt;  // defined by the platform's builders: checked once they ran
  }
  for (const Variable &v : s.variables) {
    if (v.name == t.name && SameGuid(v.guid, t.guid)) return v.data.size();
  }
  problem = "the scenario has no such [[variable]]";
  return std::nullopt;
}

std::optional<std::pair<uint64_t, uint64_t>> TamperTargetPlace(Platform &p, const std::string &target) {
  if (target == "pcd" || target == "variable") return std::nullopt;
  TamperSpec t;
  t.target = target;
  const Place place = Locate(p, t);
  if (place.at == nullptr) return std::nullopt;
  return std::make_pair(reinterpret_cast<uint64_t>(place.at), place.size);
}

void ApplyTamper(Platform &p, size_t i) {
  const TamperSpec &t = p.tampers[i];
  TamperRecord &r = p.tamperRecords[i];
  if (r.attempted) return;  // each applies once, at its first moment
  r.attempted = true;
  r.phase = p.memory.Phase();
  const Place place = Locate(p, t);
  if (place.at == nullptr) {
    r.missed = place.missing;
    p.trace.Note("tamper " + TamperText(t) + ": not applied, " + place.missing);
    return;
  }
  if (t.offset > place.size || t.bytes.size() > place.size - t.offset) {
    r.missed = "the target is " + std::to_string(place.size) + " bytes now";
    p.trace.Note("tamper " + TamperText(t) + ": not applied, " + r.missed);
    return;
  }
  uint8_t *at = place.at + t.offset;
  r.address = reinterpret_cast<uint64_t>(at);
  r.before.assign(at, at + t.bytes.size());
  std::memcpy(at, t.bytes.data(), t.bytes.size());
  r.after = t.bytes;
  r.applied = true;
  p.trace.Note("tamper " + TamperText(t) + " at " + Hex(r.address));
  for (const auto &observe : p.tamperObservers) observe(t, r);
}

std::vector<size_t> UnappliedTampers(const Platform &p) {
  std::vector<size_t> out;
  for (size_t i = 0; i < p.tampers.size(); ++i) {
    if (i >= p.tamperRecords.size() || !p.tamperRecords[i].applied) out.push_back(i);
  }
  return out;
}

bool AttackApplied(const Platform &p) {
  for (size_t i = 0; i < p.tampers.size() && i < p.tamperRecords.size(); ++i) {
    if (p.tampers[i].attack && p.tamperRecords[i].applied) return true;
  }
  return false;
}

bool Tampered(const Platform &p, const std::string &target, uint64_t from, uint64_t to) {
  for (size_t i = 0; i < p.tampers.size() && i < p.tamperRecords.size(); ++i) {
    const TamperSpec &t = p.tampers[i];
    if (p.tamperRecords[i].applied && t.target == target && t.offset < to && from < t.offset + t.bytes.size()) return true;
  }
  return false;
}

std::string TamperText(const TamperSpec &t) {
  std::string target = t.target;
  if (t.target == "pcd") target += " " + GuidText(t.space) + " " + Hex(t.token);
  if (t.target == "variable") target += " " + std::string(t.name.begin(), t.name.end());
  const std::string moment =
      t.afterEvent.empty() ? "during call " + std::to_string(t.call) + " of " + t.service +
                                 (t.caller.empty() ? "" : " from " + t.caller)
                           : "after " + t.afterEvent;
  return target + " bytes " + std::to_string(t.offset) + ".." + std::to_string(t.offset + t.bytes.size() - 1) + " " +
         moment;
}

void LoadTampers(ScenarioReader &r, Scenario &s) {
  for (ScenarioSection sec : r.Sections("tamper")) {
    TamperSpec t;
    if (!sec.String("target", t.target)) sec.Fail("target", "a tamper names its target");
    const auto &targets = TamperTargets();
    if (std::none_of(targets.begin(), targets.end(), [&](const TamperTarget &k) { return t.target == k.name; })) {
      std::string known;
      for (const TamperTarget &k : targets) known += std::string(known.empty() ? "" : ", ") + k.name;
      sec.Fail("target", "unknown target \"" + t.target + "\" (known: " + known + ")");
    }
    if (t.target == "pcd") {
      const auto space = sec.Guid("space");
      const auto token = sec.Int("token", 0, 0xFFFFFFFF);
      if (!space || !token) sec.Fail("a tamper of a PCD names its space and token");
      t.space = *space;
      t.token = static_cast<uint64_t>(*token);
    }
    if (t.target == "variable") {
      const auto name = sec.String("name");
      if (!name || name->empty()) sec.Fail("name", "a tamper of a variable names it");
      t.name.assign(name->begin(), name->end());
      t.guid = sec.Guid("guid").value_or(kPlatformVendorGuid);
    }
    sec.Int("offset", t.offset, 0, INT64_MAX);
    const auto bytes = sec.Bytes("bytes");
    if (!bytes || bytes->empty()) sec.Fail("bytes", "a tamper writes at least one byte");
    t.bytes = *bytes;

    const auto after = sec.String("after");
    const auto service = sec.String("service");
    if (after.has_value() == service.has_value()) {
      sec.Fail("a tamper applies either after a boot event (after) or during a service call (service)");
    }
    if (after) {
      if (FindBootEvent(*after) == nullptr) sec.Fail("after", "unknown boot event \"" + *after + "\"");
      if (std::find(s.events.begin(), s.events.end(), *after) == s.events.end()) {
        sec.Fail("after", "boot event \"" + *after + "\" is not in boot.events");
      }
      t.afterEvent = *after;
    } else {
      t.service = *service;
      LoadServiceCall(sec, s, t.service, t.call, t.caller);
    }

    std::string problem;
    const std::optional<uint64_t> bound = TamperBound(s, t, problem);
    if (!problem.empty()) sec.Fail("target", problem);
    if (bound && (t.offset > *bound || t.bytes.size() > *bound - t.offset)) {
      sec.Fail("offset", std::to_string(t.bytes.size()) + " bytes at offset " + std::to_string(t.offset) +
                             " run past the target's " + std::to_string(*bound) + " bytes");
    }
    s.tampers.push_back(std::move(t));
  }
}

}  // namespace sim
