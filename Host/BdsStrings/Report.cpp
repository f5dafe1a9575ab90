// The report's boot-manager section: the strings of the driver's package as the HII
// database answers them, and the shared-state record.
#include "Host/Platform/Areas.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Host/Firmware/Hii.h"
#include "Library/BdsStringsLib.h"

namespace sim {
namespace {

constexpr uint16_t kReportedStringIds = 32;

// The first entry with the record's GUID decides. An owner of "driver" tells the driver's own
// record from the one BuildBootManagerComponents installs as "boot manager"; that one, or an entry
// whose handle has no record, reads as "found".
std::string SharedState(const Simulation &sim) {
  for (const auto &[handle, entry] : sim.platform().protocols.All()) {
    if (!SameGuid(entry.guid, gBdsSharedStateProtocolGuid)) continue;
    const HandleRecord *r = sim.platform().protocols.Record(handle);
    return r && r->owner == "driver" ? "installed by this driver" : "found";
  }
  return "absent";
}

const HiiPackageList *DriverPackageList(const Platform &p) {
  if (p.Find<HiiModel>() == nullptr) return nullptr;
  for (const auto &l : p.Find<HiiModel>()->Lists()) {
    if (SameGuid(l->guid, gBdsStringPackageListGuid)) return l.get();
  }
  return nullptr;
}

constexpr uint16_t kVersionIds[] = {13, 14, 15};

// The awaited protocol as the platform saw the driver wait for it: found when a
// LocateProtocol of it succeeded (the interface is the one the database hands out for
// it), its notification open while an open event is registered for its installation.
struct AwaitedProtocol {
  void *found = nullptr;
  bool notificationOpen = false;
};

AwaitedProtocol AwaitedProtocolSeen(const Platform &p) {
  AwaitedProtocol a;
  bool located = false;
  for (const Platform::CallRecord &r : p.calls) {
    if (std::string_view(r.service) == "LocateProtocol" && r.protocol && SameGuid(*r.protocol, gBdsAwaitedProtocolGuid) &&
        r.status == EFI_SUCCESS) {
      located = true;
    }
  }
  if (located) a.found = p.protocols.FirstInterface(gBdsAwaitedProtocolGuid);
  for (const NotifyRegistration *r : p.protocols.Registrations()) {
    if (SameGuid(r->guid, gBdsAwaitedProtocolGuid) && r->event != nullptr && p.events.IsEvent(r->event)) {
      a.notificationOpen = true;
    }
  }
  return a;
}

// One row of the decisions list. The decision text grows in two steps, from "en-US 13" to "en-US
// 13 set" or "en-US 13 skipped".
struct StringDecision {
  std::string decision, why;
  nlohmann::json inputs;
};

// Per language of the driver's package and version string ID: what the driver set,
// from its SetString calls, or that it left the package's own text.
std::vector<StringDecision> StringDecisions(const Platform &p) {
  std::vector<StringDecision> out;
  const HiiPackageList *list = DriverPackageList(p);
  if (list == nullptr) return out;
  for (const auto &pkg : list->strings) {
    for (uint16_t id : kVersionIds) {
      StringDecision d{pkg.language + " " + std::to_string(id), "", {{"language", pkg.language}, {"id", id}}};
      const HiiModel::StringSet *set = nullptr;
      for (const auto &s : p.Find<HiiModel>()->sets) {
        if (s.list == list && SameLanguage(s.language, pkg.language) && s.id == id) set = &s;
      }
      if (set != nullptr) {
        d.decision += " set";
        d.why = "SetString \"" + Utf8(set->text) + "\" -> " + StatusName(set->status);
        d.inputs["text"] = Utf8(set->text);
        d.inputs["status"] = StatusName(set->status);
      } else {
        std::u16string kept;
        const bool has = !EFI_ERROR(p.Find<HiiModel>()->GetText(const_cast<HiiPackageList *>(list), pkg.language, id, kept));
        d.decision += " skipped";
        d.why = has ? "not set: the package keeps \"" + Utf8(kept) + "\"" : "not set: the package has no such string";
      }
      out.push_back(d);
    }
  }
  return out;
}

}  // namespace

void BdsStringsJson(const BootRun &run, nlohmann::json &j) {
  Simulation &sim = *run.sim;
  const Platform &p = sim.platform();
  nlohmann::json hii;
  const HiiPackageList *list = DriverPackageList(p);
  hii["package_list_guid"] = list ? nlohmann::json(GuidText(list->guid)) : nlohmann::json(nullptr);
  nlohmann::json languages = nlohmann::json::object();
  if (list != nullptr) {
    for (const auto &pkg : list->strings) {
      nlohmann::json texts = nlohmann::json::object();
      for (uint16_t id = 1; id <= kReportedStringIds; ++id) {
        std::u16string text;
        const EFI_STATUS s = p.Find<HiiModel>()->GetText(const_cast<HiiPackageList *>(list), pkg.language, id, text);
        texts[std::to_string(id)] = EFI_ERROR(s) ? nlohmann::json(nullptr) : nlohmann::json(Utf8(text));
      }
      languages[pkg.language] = texts;
    }
  }
  hii["strings"] = languages;
  j["hii"] = hii;
  j["bds_shared_state"] = SharedState(sim);
  const AwaitedProtocol awaited = AwaitedProtocolSeen(p);
  j["bds_awaited_protocol"] = {{"found", PointerJson(awaited.found)}, {"notification_open", awaited.notificationOpen}};
  if (!j.contains("decisions")) j["decisions"] = nlohmann::json::array();
  for (const StringDecision &d : StringDecisions(p)) {
    j["decisions"].push_back({{"area", "boot-manager strings"}, {"decision", d.decision}, {"why", d.why},
                              {"inputs", d.inputs}});
  }
}

void BdsStringsText(const BootRun &run, std::ostream &out) {
  Simulation &sim = *run.sim;
  const Platform &p = sim.platform();
  const HiiPackageList *list = DriverPackageList(p);
  out << "Boot-manager strings: " << (list ? "registered as " + GuidText(list->guid) : std::string("not registered"))
      << "; shared-state record " << SharedState(sim) << "\n";
  const AwaitedProtocol awaited = AwaitedProtocolSeen(p);
  out << "  awaited protocol: " << (awaited.found ? "found" : "not found")
      << (awaited.notificationOpen ? ", its notification open" : "") << "\n";
  if (list != nullptr) {
    for (const auto &pkg : list->strings) {
      for (uint16_t id = 13; id <= 15; ++id) {
        std::u16string text;
        if (!EFI_ERROR(p.Find<HiiModel>()->GetText(const_cast<HiiPackageList *>(list), pkg.language, id, text))) {
          out << "  " << pkg.language << " " << id << ": \"" << Utf8(text) << "\"\n";
        }
      }
    }
  }
  for (const StringDecision &d : StringDecisions(p)) out << "  " << d.decision << ": " << d.why << "\n";
}

}  // namespace sim
