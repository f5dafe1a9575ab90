// The report's display section: what went into the display output list (the status
// byte as the driver read it, the connector table, the user's choice) and which
// controllers the graphics driver asked about.
#include "Host/Core/Areas.h"
#include "Host/Core/Report.h"
#include "Host/Core/Status.h"

namespace sim {
namespace {

constexpr uint8_t kInternalPanelFirstBit = 0x02;
constexpr uint32_t kConnectorTableEnd = 0x80000000U;

bool IsDisplayClass(uint32_t classCode) { return (classCode >> 16) == 0x03; }

std::string Ids(uint16_t vendor, uint16_t device) { return Hex(vendor, 4) + ":" + Hex(device, 4); }

// The UserVgaSelection the scenario stored: raw bytes, and the _ADR IDs in its path.
const Variable *UserChoice(const Scenario &s) {
  for (const Variable &v : s.variables) {
    if (v.name == u"UserVgaSelection" && SameGuid(v.guid, kPlatformVendorGuid)) return &v;
  }
  return nullptr;
}

std::vector<uint32_t> AdrIds(const std::vector<uint8_t> &path) {
  std::vector<uint32_t> ids;
  for (size_t at = 0; at + 4 <= path.size();) {
    const size_t length = path[at + 2] | (path[at + 3] << 8);
    if (path[at] == 0x7F || length < 4 || at + length > path.size()) break;
    if (path[at] == 0x02 && path[at + 1] == 0x03 && length >= 8) {
      ids.push_back(path[at + 4] | (path[at + 5] << 8) | (path[at + 6] << 16) | (uint32_t{path[at + 7]} << 24));
    }
    at += length;
  }
  return ids;
}

}  // namespace

void DisplayJson(const BootRun &run, nlohmann::json &j) {
  const Platform &p = run.sim->platform();
  const Scenario &s = run.sim->scenario();
  nlohmann::json d;
  nlohmann::json reads = nlohmann::json::array();
  for (uint8_t v : p.displayStatusReads) reads.push_back(Hex(v, 2));
  d["status_byte_reads"] = reads;
  if (!p.displayStatusReads.empty()) {
    d["status_byte_bit1"] = (p.displayStatusReads.back() & kInternalPanelFirstBit) != 0;
  }
  if (!s.platformInfo) {
    d["connector_table"] = nullptr;
  } else if (!s.platformInfo->infoBlock) {
    d["connector_table"] = "info block NULL";
  } else {
    nlohmann::json table = nlohmann::json::array();
    for (const ConnectorSpec &c : s.platformInfo->connectors) table.push_back({{"type", c.type}, {"flags", Hex(c.flags, 8)}});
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
  for (const auto &c : p.controllers) {
    controllers.push_back({{"name", c.name},
                           {"vendor", Hex(c.vendor, 4)},
                           {"device", Hex(c.device, 4)},
                           {"class", Hex(c.classCode, 6)},
                           {"queried", IsDisplayClass(c.classCode)}});
  }
  d["controllers"] = controllers;
  j["display"] = d;
}

void DisplayText(const BootRun &run, std::ostream &out) {
  const Platform &p = run.sim->platform();
  const Scenario &s = run.sim->scenario();
  out << "Display inputs:\n  status byte (0xFE802002): ";
  if (p.displayStatusReads.empty()) {
    out << "not read\n";
  } else {
    const uint8_t v = p.displayStatusReads.back();
    out << Hex(v, 2) << " read " << p.displayStatusReads.size() << " time(s); bit 1 "
        << ((v & kInternalPanelFirstBit) ? "set" : "clear") << (v == 0xFF ? " (0xFF: no status given)" : "") << "\n";
  }
  out << "  connector table: ";
  if (!s.platformInfo) {
    out << "no platform info protocol\n";
  } else if (!s.platformInfo->infoBlock) {
    out << "GetInfoBlock answers NULL\n";
  } else {
    const char *separator = "";
    for (const ConnectorSpec &c : s.platformInfo->connectors) {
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
  for (const auto &c : p.controllers) {
    if (IsDisplayClass(c.classCode)) continue;
    out << "  " << c.name << " " << Ids(c.vendor, c.device) << " class " << Hex(c.classCode, 6)
        << ": not a display controller, skipped\n";
  }
}

}  // namespace sim
