// Why the display list of instance 0 came out as it did, from what the driver read
// during that query (the UserVgaSelection variable, the platform information protocol
// and its block, the display status byte) and what it handed back.
#include <algorithm>
#include <cstring>

#include "Host/Core/Areas.h"
#include "Host/Core/Report.h"
#include "Host/Core/Status.h"

namespace sim {
namespace {

constexpr uint64_t kStatusByteAddress = 0xFE802002;
constexpr uint32_t kDefaultOrder[6] = {0x80010400, 0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010100};

struct Decision {
  std::string decision, why;
  nlohmann::json inputs;
};

// What the driver did while answering one query, in the trace.
struct QueryObserved {
  std::optional<uint64_t> variableStatus;  // the last GetVariable's
  std::optional<uint64_t> locateStatus;    // the platform information protocol
  std::optional<uint64_t> infoBlockStatus;
  std::optional<uint8_t> statusByte;
};

QueryObserved Observe(const Platform &p, const std::string &phase) {
  QueryObserved o;
  bool in = false;
  for (const TraceEvent &e : p.trace.Events()) {
    if (e.kind == TraceKind::Note && e.text.rfind("phase ", 0) == 0) in = e.text == "phase " + phase;
    if (!in) continue;
    if (e.kind == TraceKind::Call && std::strcmp(e.name, "GetVariable") == 0) o.variableStatus = e.status;
    // The one protocol a query looks up: the platform information protocol.
    if (e.kind == TraceKind::Call && std::strcmp(e.name, "LocateProtocol") == 0) o.locateStatus = e.status;
    if (e.kind == TraceKind::Call && std::strcmp(e.name, "PlatformInfo.GetInfoBlock") == 0) o.infoBlockStatus = e.status;
    if (e.kind == TraceKind::Mmio && e.a == kStatusByteAddress && !(e.c & kTraceWrite)) {
      o.statusByte = static_cast<uint8_t>(e.b);
    }
  }
  return o;
}

// The last _ADR of the scenario's UserVgaSelection, as the board stored it.
std::optional<uint32_t> UserChoice(const Scenario &s) {
  for (const Variable &v : s.variables) {
    if (v.name != u"UserVgaSelection") continue;
    std::optional<uint32_t> id;
    for (size_t at = 0; at + 4 <= v.data.size();) {
      const uint16_t length = static_cast<uint16_t>(v.data[at + 2] | v.data[at + 3] << 8);
      if (v.data[at] == 0x7F || length < 4) break;
      if (v.data[at] == 2 && v.data[at + 1] == 3 && length == 8 && at + 8 <= v.data.size()) {
        uint32_t x;
        std::memcpy(&x, v.data.data() + at + 4, 4);
        id = x;
      }
      at += length;
    }
    return id;
  }
  return std::nullopt;
}

std::string Ids(const std::vector<uint32_t> &ids) {
  std::string s;
  for (uint32_t id : ids) s += (s.empty() ? "" : " ") + Hex(id, 8);
  return s;
}

std::vector<Decision> DisplayDecisions(const BootRun &run) {
  std::vector<Decision> out;
  const Scenario &s = run.sim->scenario();
  for (const QueryRecord &q : run.queries) {
    if (q.instance != 0 || q.status != EFI_SUCCESS || q.blockBytes.size() < 28) continue;
    std::vector<uint32_t> ids(6);
    std::memcpy(ids.data(), q.blockBytes.data() + 4, 24);
    const QueryObserved o = Observe(run.sim->platform(), "query " + q.controller + " instance 0");
    const std::optional<uint32_t> choice = UserChoice(s);
    const bool choiceRead = o.variableStatus == EFI_SUCCESS && choice.has_value();
    const bool tableRead = o.locateStatus == EFI_SUCCESS && o.infoBlockStatus == EFI_SUCCESS;
    nlohmann::json connectors = nlohmann::json::array();
    if (s.platformInfo) {
      for (const ConnectorSpec &c : s.platformInfo->connectors) connectors.push_back(c.type);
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
    rule.inputs["result"] = Ids(ids);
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
  if (!j.contains("decisions")) j["decisions"] = nlohmann::json::array();
  for (const Decision &d : DisplayDecisions(run)) {
    j["decisions"].push_back({{"area", "display"}, {"decision", d.decision}, {"why", d.why}, {"inputs", d.inputs}});
  }
}

void DisplayText(const BootRun &run, std::ostream &out) {
  const std::vector<Decision> decisions = DisplayDecisions(run);
  out << "Display list decisions:\n";
  if (decisions.empty()) out << "  none (no display list handed out)\n";
  for (const Decision &d : decisions) {
    out << "  " << d.decision << (d.decision.empty() ? "" : ": ") << d.why << "\n";
  }
}

}  // namespace sim
