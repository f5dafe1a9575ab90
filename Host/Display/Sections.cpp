// The scenario sections of the display platform: [[pci]], [display] and [platform_info].
#include <algorithm>

#include "Host/Display/Scenario.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

void LoadPci(ScenarioReader &r, DisplaySpec &d) {
  const ScenarioTables tables = r.Sections("pci");
  if (tables.empty()) return;
  d.pci.clear();
  for (size_t i = 0; i < tables.size(); ++i) {
    ScenarioSection sec = tables[i];
    PciControllerSpec c;
    c.name = "pci" + std::to_string(i);
    sec.String("name", c.name);
    sec.Int("vendor", c.vendor, 0, 0xFFFF);
    sec.Int("device", c.device, 0, 0xFFFF);
    sec.Int("class", c.classCode, 0, 0xFFFFFF);
    sec.Bool("config_read_fails", c.configReadFails);
    sec.Bool("pci_io", c.hasPciIo);
    d.pci.push_back(c);
  }
}

void LoadDisplay(ScenarioReader &r, Scenario &s, DisplaySpec &d) {
  ScenarioSection sec = r.Section("display");
  if (!sec) return;
  sec.Int("status_byte", d.statusByte, 0, 0xFF);
  if (const ScenarioValues a = sec.Array("user_choice")) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto v = a[i].AsInt();
      if (!a[i].IsInteger() || !v || *v < 0 || *v > 0xFFFFFFFF) r.Fail(a[i].Path(), "expected a 32-bit display ID");
      ids.push_back(static_cast<uint32_t>(*v));
    }
    s.variables.push_back({u"UserVgaSelection", kPlatformVendorGuid, 0x7, AdrDevicePath(ids)});
  }
}

// A connector: a type, or a table {type = .., flags = ..}; the last entry ends the table
// unless the scenario sets the flags itself.
ConnectorSpec LoadConnector(ScenarioReader &r, const ScenarioValue &e, bool last) {
  ConnectorSpec c;
  c.flags = last ? 0x80000000U : 0;
  if (e.IsInteger()) {
    const int64_t v = *e.AsInt();
    if (v < 0 || v > 255) r.Fail(e.Path(), "connector type must be 0..255");
    c.type = static_cast<uint8_t>(v);
  } else if (e.IsTable()) {
    // [{type = 1}, ...] is an array of tables to TOML: its keys are read here.
    ScenarioSection sec = e.AsSection();
    for (const std::string &k : sec.Keys()) {
      if (k != "type" && k != "flags") sec.Fail(k, "unknown key");
    }
    if (!sec.Int("type", c.type, 0, 255)) sec.Fail("type", "expected a connector type 0..255");
    sec.Int("flags", c.flags, 0, 0xFFFFFFFF);
  } else {
    r.Fail(e.Path(), "expected a connector type or a table {type = .., flags = ..}");
  }
  return c;
}

void LoadPlatformInfo(ScenarioReader &r, DisplaySpec &d) {
  ScenarioSection sec = r.Section("platform_info");
  if (!sec) return;
  PlatformInfoSpec p;
  sec.Bool("info_block", p.infoBlock);
  if (const ScenarioValues a = sec.Array("connectors")) {
    for (size_t i = 0; i < a.size(); ++i) p.connectors.push_back(LoadConnector(r, a[i], i + 1 == a.size()));
  }
  if (p.infoBlock && p.connectors.empty()) sec.Fail("connectors", "a connector table needs an entry");
  // The driver walks the table until an entry whose Flags are exactly the end mark.
  if (!p.connectors.empty() && std::none_of(p.connectors.begin(), p.connectors.end(), [](const ConnectorSpec &c) {
        return c.flags == 0x80000000U;
      })) {
    sec.Fail("connectors", "no entry ends the table (flags = 0x80000000)");
  }
  d.platformInfo = p;
}

}  // namespace

std::vector<uint8_t> AdrDevicePath(const std::vector<uint32_t> &displayIds) {
  std::vector<uint8_t> path;
  for (uint32_t id : displayIds) {
    path.insert(path.end(), {0x02, 0x03, 0x08, 0x00});
    for (int i = 0; i < 4; ++i) path.push_back(static_cast<uint8_t>(id >> (8 * i)));
  }
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return path;
}

void LoadDisplaySections(ScenarioReader &r, Scenario &s) {
  DisplaySpec &d = s.Part<DisplaySpec>();
  LoadPci(r, d);
  LoadDisplay(r, s, d);
  LoadPlatformInfo(r, d);
}

}  // namespace sim
