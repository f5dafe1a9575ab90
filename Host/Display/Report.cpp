// The report's display section: what went into the display output list (the status
// byte as the driver read it, the connector table, the user's choice), which
// controllers the graphics driver asked about, and why the list of instance 0 came out
// as it did, from what the driver read during that query.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Host/Display/DisplayIds.h"
#include "Host/Display/QueryReport.h"
#include "Host/Display/State.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Host/Display/Scenario.h"

namespace sim {
namespace {

// Bit 1 of the status byte. It is also set in 0xFF, so the texts add a note for that value.
constexpr uint8_t kInternalPanelFirstBit = 0x02;
// The text report marks an entry as the end when its flags equal this value exactly. The mark is a
// label and does not stop the listing.
constexpr uint32_t kConnectorTableEnd = 0x80000000U;

// The base class is the top byte of the 24-bit class code: 0x030000 >> 16 is 0x03, whatever the
// subclass.
bool IsDisplayClass(uint32_t classCode) { return (classCode >> 16) == 0x03; }

std::string Ids(uint16_t vendor, uint16_t device) { return Hex(vendor, 4) + ":" + Hex(device, 4); }

// The UserVgaSelection the scenario stored: raw bytes, and the _ADR IDs in its path.
const Variable *UserChoice(const Scenario &s) {
  // The result points into s.variables, so it holds only while that list is unchanged.
  for (const Variable &v : s.variables) {
    if (v.name == u"UserVgaSelection" && SameGuid(v.guid, kPlatformVendorGuid)) return &v;
  }
  return nullptr;
}

// The _ADR nodes of length 8 in a device path, as the driver's walk meets them: up to the
// end-of-path node (an end-of-instance node does not stop it), within the data.
std::vector<uint32_t> AdrIds(const std::vector<uint8_t> &path) {
  std::vector<uint32_t> ids;
  for (size_t at = 0; at + 4 <= path.size();) {
    const size_t length = path[at + 2] | (path[at + 3] << 8);
    if ((path[at] == 0x7F && path[at + 1] == 0xFF) || length < 4 || at + length > path.size()) break;
    if (path[at] == 0x02 && path[at + 1] == 0x03 && length == 8) {
      ids.push_back(path[at + 4] | (path[at + 5] << 8) | (path[at + 6] << 16) | (uint32_t{path[at + 7]} << 24));
    }
    at += length;
  }
  return ids;
}

// The driver's six slots are compared with this order one by one. The position of each ID
// therefore matters, not just its presence.
constexpr uint32_t kDefaultOrder[6] = {0x80010400, 0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010100};

// One row of the report. The inputs go to the JSON output alone; the text output prints the
// decision and the reason.
struct Decision {
  std::string decision, why;
  nlohmann::json inputs;
};

// What the driver did while answering one query, from the platform's record of calls.
struct QueryObserved {
  // In these fields an empty value means that no such call or read was recorded, which the reasons
  // tell apart from a call that failed.
  std::optional<uint64_t> variableStatus;  // the last GetVariable's
  std::optional<uint64_t> locateStatus;    // the platform information protocol
  std::optional<uint64_t> infoBlockStatus;
  std::optional<uint8_t> statusByte;
};

// What the driver did in each phase, in one pass over the calls.
std::unordered_map<std::string, QueryObserved> ObservePhases(const Platform &p) {
  // Keyed by phase name, so phases that share a name share one record. Within it a later call
  // overwrites the status of an earlier one.
  std::unordered_map<std::string, QueryObserved> byPhase;
  for (const Platform::CallRecord &c : p.calls) {
    // Calls whose phase index has no entry in p.phases cannot be attributed to a query and are
    // left out.
    if (c.phase >= p.phases.size()) continue;
    const bool variable = std::strcmp(c.service, "GetVariable") == 0;
    // The one protocol a query looks up: the platform information protocol.
    const bool locate = std::strcmp(c.service, "LocateProtocol") == 0;
    const bool infoBlock = std::strcmp(c.service, "PlatformInfo.GetInfoBlock") == 0;
    if (!variable && !locate && !infoBlock) continue;
    // The entry is created after the service filter, so a phase with none of the three calls has
    // no record at all.
    QueryObserved &o = byPhase[p.phases[c.phase]];
    (variable ? o.variableStatus : locate ? o.locateStatus : o.infoBlockStatus) = c.status;
  }
  return byPhase;
}

// The last _ADR of the scenario's UserVgaSelection, as the board stored it.
std::optional<uint32_t> ChoiceId(const Scenario &s) {
  const Variable *v = UserChoice(s);
  if (v == nullptr) return std::nullopt;
  const std::vector<uint32_t> ids = AdrIds(v->data);
  return ids.empty() ? std::nullopt : std::optional<uint32_t>(ids.back());
}

// Eight-digit IDs in slot order with one space between them; an empty list gives an empty string.
std::string IdList(const std::vector<uint32_t> &ids) {
  std::string s;
  for (uint32_t id : ids) s += (s.empty() ? "" : " ") + Hex(id, 8);
  return s;
}

std::vector<Decision> DisplayDecisions(const BootRun &run) {
  std::vector<Decision> out;
  const Scenario &s = run.sim->scenario();
  const std::unordered_map<std::string, QueryObserved> observed = ObservePhases(run.sim->platform());
  const std::optional<uint32_t> choice = ChoiceId(s);
  const DisplayState &display = run.sim->platform().Part<DisplayState>();
  const std::vector<uint8_t> &statusReads = display.displayStatusReads;
  for (const QueryRecord &q : display.queries) {
    if (q.instance != 0 || q.status != EFI_SUCCESS || q.blockBytes.size() < 28) continue;
    std::vector<uint32_t> ids(6);
    std::memcpy(ids.data(), q.blockBytes.data() + 4, 24);
    QueryObserved o;
    if (auto it = observed.find("query " + q.controller + " instance 0"); it != observed.end()) o = it->second;
    // The byte does not change within a boot: the last read stands for every query.
    if (!statusReads.empty()) o.statusByte = statusReads.back();
    const bool choiceRead = o.variableStatus == EFI_SUCCESS && choice.has_value();
    const bool tableRead = o.locateStatus == EFI_SUCCESS && o.infoBlockStatus == EFI_SUCCESS;
    nlohmann::json connectors = nlohmann::json::array();
    const std::optional<PlatformInfoSpec> &info = s.Part<DisplaySpec>().platformInfo;
    if (info) {
      for (const ConnectorSpec &c : info->connectors) connectors.push_back(c.type);
    }
    const std::string on = " (" + q.controller + ")";

    // The user's choice, as the variable read went.
    Decision user{"user choice" + on, "", {}};
    user.inputs["UserVgaSelection"] =
        o.variableStatus ? nlohmann::json(StatusName(*o.variableStatus)) : nlohmann::json("not read");
    if (choice) user.inputs["stored_choice"] = Hex(*choice, 8);
    if (!o.variableStatus) {
      user.why = "the driver did not read UserVgaSelection";
    } else if (!choiceRead) {
      user.why = o.variableStatus == EFI_SUCCESS ? "no user choice: UserVgaSelection holds no _ADR node"
                                                 : "no user choice: UserVgaSelection gave " + StatusName(*o.variableStatus);
    } else if (ids[0] == *choice && !s.displayPolicyOverride) {
      user.why = Hex(*choice, 8) + " (" + DisplayIdName(*choice) + ") goes first";
    } else if (s.displayPolicyOverride) {
      user.why = Hex(*choice, 8) + " ignored: PcdDisplayPolicyOverride replaces the list";
    } else {
      user.why = Hex(*choice, 8) + " ignored: not an output of this board's list";
    }
    out.push_back(user);

    // Where the list came from.
    Decision rule{"display list" + on, "", {}};
    rule.inputs["PcdDisplayPolicyOverride"] = s.displayPolicyOverride;
    rule.inputs["platform_info"] =
        o.locateStatus ? nlohmann::json(StatusName(*o.locateStatus)) : nlohmann::json("not located");
    if (o.infoBlockStatus) rule.inputs["info_block"] = StatusName(*o.infoBlockStatus);
    rule.inputs["connector_types"] = connectors;
    if (o.statusByte) rule.inputs["status_byte"] = Hex(*o.statusByte, 2);
    rule.inputs["result"] = IdList(ids);
    const bool isDefault = std::equal(ids.begin(), ids.end(), kDefaultOrder);
    // The default order as the driver hands it with a user choice: the choice swapped
    // into the first slot.
    std::vector<uint32_t> defaultWithChoice(kDefaultOrder, kDefaultOrder + 6);
    if (choiceRead) {
      auto it = std::find(defaultWithChoice.begin(), defaultWithChoice.end(), *choice);
      if (it != defaultWithChoice.end()) std::swap(*it, defaultWithChoice[0]);
    }
    if (s.displayPolicyOverride) {
      std::string byte = o.statusByte ? "status byte " + Hex(*o.statusByte, 2) : std::string("no status byte read");
      if (o.statusByte == 0xFF) byte += " (the platform gives no status)";
      else if (o.statusByte) byte += std::string(" (bit 1 ") + ((*o.statusByte & 2) ? "set" : "clear") + ")";
      rule.decision = isDefault ? "override: the default order, internal panel first"
                                : "override: the panel-later order";
      rule.why = byte + "; the connector table and the user choice are ignored under the override";
    } else if (!tableRead) {
      rule.decision = "the default order";
      rule.why = "no connector table: the platform information protocol gave " +
                 (o.locateStatus ? StatusName(*o.locateStatus) : std::string("nothing")) +
                 (o.infoBlockStatus && *o.infoBlockStatus != EFI_SUCCESS ? ", its block " + StatusName(*o.infoBlockStatus)
                                                                        : std::string());
    } else if (choiceRead && (ids[0] != *choice || ids == defaultWithChoice)) {
      rule.decision = "the default order";
      rule.why = "the user choice " + Hex(*choice, 8) + " is not among the connector table's outputs";
    } else {
      rule.decision = "the connector table";
      rule.why = std::to_string(connectors.size()) + " connector entries" +
                 (choiceRead ? ", the user choice moved to the first slot" : std::string());
    }
    out.push_back(rule);
  }
  return out;
}

}  // namespace

void DisplayJson(const BootRun &run, nlohmann::json &j) {
  const Platform &p = run.sim->platform();
  const DisplayState &display = p.Part<DisplayState>();
  const Scenario &s = run.sim->scenario();
  nlohmann::json d;
  nlohmann::json reads = nlohmann::json::array();
  for (uint8_t v : display.displayStatusReads) reads.push_back(Hex(v, 2));
  d["status_byte_reads"] = reads;
  if (!display.displayStatusReads.empty()) {
    d["status_byte_bit1"] = (display.displayStatusReads.back() & kInternalPanelFirstBit) != 0;
  }
  const std::optional<PlatformInfoSpec> &info = s.Part<DisplaySpec>().platformInfo;
  if (!info) {
    d["connector_table"] = nullptr;
  } else if (!info->infoBlock) {
    d["connector_table"] = "info block NULL";
  } else {
    nlohmann::json table = nlohmann::json::array();
    for (const ConnectorSpec &c : info->connectors) table.push_back({{"type", c.type}, {"flags", Hex(c.flags, 8)}});
    d["connector_table"] = table;
  }
  const Variable *choice = UserChoice(s);
  if (choice == nullptr) {
    d["user_choice"] = nullptr;
  } else {
    nlohmann::json ids = nlohmann::json::array();
    for (uint32_t id : AdrIds(choice->data)) ids.push_back(Hex(id, 8));
    d["user_choice"] = {{"bytes", HexBytes(choice->data.data(), choice->data.size())}, {"display_ids", ids}};
  }
  nlohmann::json controllers = nlohmann::json::array();
  for (const auto &c : display.controllers) {
    controllers.push_back({{"name", c.name},
                           {"vendor", Hex(c.vendor, 4)},
                           {"device", Hex(c.device, 4)},
                           {"class", Hex(c.classCode, 6)},
                           {"queried", IsDisplayClass(c.classCode)}});
  }
  d["controllers"] = controllers;
  j["display"] = d;
  QueriesJson(run, j);
  if (!j.contains("decisions")) j["decisions"] = nlohmann::json::array();
  for (const Decision &dd : DisplayDecisions(run)) {
    j["decisions"].push_back({{"area", "display"}, {"decision", dd.decision}, {"why", dd.why}, {"inputs", dd.inputs}});
  }
}

void DisplayText(const BootRun &run, std::ostream &out) {
  const Platform &p = run.sim->platform();
  const DisplayState &display = p.Part<DisplayState>();
  const Scenario &s = run.sim->scenario();
  out << "Display inputs:\n  status byte (0xFE802002): ";
  if (display.displayStatusReads.empty()) {
    out << "not read\n";
  } else {
    const uint8_t v = display.displayStatusReads.back();
    out << Hex(v, 2) << " read " << display.displayStatusReads.size() << " time(s); bit 1 "
        << ((v & kInternalPanelFirstBit) ? "set" : "clear") << (v == 0xFF ? " (0xFF: no status given)" : "") << "\n";
  }
  out << "  connector table: ";
  const std::optional<PlatformInfoSpec> &info = s.Part<DisplaySpec>().platformInfo;
  if (!info) {
    out << "no platform info protocol\n";
  } else if (!info->infoBlock) {
    out << "GetInfoBlock answers NULL\n";
  } else {
    const char *separator = "";
    for (const ConnectorSpec &c : info->connectors) {
      out << separator << "type " << unsigned(c.type);
      if (c.flags == kConnectorTableEnd) {
        out << " (end)";
      } else if (c.flags != 0) {
        out << " (flags " << Hex(c.flags, 8) << ")";
      }
      separator = ", ";
    }
    out << "\n";
  }
  out << "  user choice (UserVgaSelection): ";
  const Variable *choice = UserChoice(s);
  if (choice == nullptr) {
    out << "none\n";
  } else {
    const std::vector<uint32_t> ids = AdrIds(choice->data);
    if (ids.empty()) out << "no _ADR node in " << HexBytes(choice->data.data(), choice->data.size());
    for (size_t i = 0; i < ids.size(); ++i) out << (i ? ", " : "") << Hex(ids[i], 8) << " " << DisplayIdName(ids[i]);
    out << "\n";
  }
  for (const auto &c : display.controllers) {
    if (IsDisplayClass(c.classCode)) continue;
    out << "  " << c.name << " " << Ids(c.vendor, c.device) << " class " << Hex(c.classCode, 6)
        << ": not a display controller, skipped\n";
  }
  const std::vector<Decision> decisions = DisplayDecisions(run);
  out << "Display list decisions:\n";
  if (decisions.empty()) out << "  none (no display list handed out)\n";
  for (const Decision &d : decisions) {
    out << "  " << d.decision << (d.decision.empty() ? "" : ": ") << d.why << "\n";
  }
}

}  // namespace sim
