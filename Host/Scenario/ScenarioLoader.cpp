#include <new>
#include <sstream>

#include "Host/Platform/Areas.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Report/Status.h"
#include "Host/Platform/Tamper.h"

namespace sim {
namespace {

// A scenario is the built-in board with its keys changed; a section that describes a
// whole part (the flash, the catalogue, the boot events) replaces the board's.
Scenario LoadSections(ScenarioReader &r, const toml::table &root, const std::string &source, const Scenario &base) {
  Scenario s = base;
  s.source = source;
  if (auto v = r.String(root, "", "name")) {
    s.name = *v;
    s.description.clear();
  }
  if (auto v = r.String(root, "", "description")) s.description = *v;
  // Each area reads its own sections.
  for (size_t i = 0; i < AreaCount(); ++i) {
    if (Areas()[i].load != nullptr) Areas()[i].load(r, s);
  }
  // Last: a tamper's target may be any area's.
  LoadTampers(r, s);
  r.CheckAllRead();
  return s;
}

// Whatever a key makes the reader allocate, running out of memory names the key.
Scenario Load(const toml::table &root, const std::string &source, const Scenario &base) {
  ScenarioReader r(root);
  try {
    return LoadSections(r, root, source, base);
  } catch (const std::bad_alloc &) {
    const std::string key = r.LastKey();
    if (key.empty()) throw ScenarioError("out of memory before the first key");
    r.Fail(key, "out of memory while reading it");
  }
}

Scenario ParseOrThrow(const std::string &text, const std::string &source, const Scenario &base) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const std::bad_alloc &) {
    throw ScenarioError("out of memory parsing the TOML (" + std::to_string(text.size()) + " bytes)");
  } catch (const toml::parse_error &e) {
    std::ostringstream msg;
    msg << "TOML syntax error at line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
        << e.description();
    throw ScenarioError(msg.str());
  }
  return Load(root, source, base);
}

}  // namespace

Scenario LoadScenarioText(const std::string &text, const std::string &source) {
  return ParseOrThrow(text, source, DefaultScenario());
}

Scenario LoadScenarioFile(const std::string &path) {
  const std::vector<uint8_t> bytes = ReadInputFile(path, "scenario file", kScenarioFileLimit);
  return ParseOrThrow(std::string(bytes.begin(), bytes.end()), path, DefaultScenario());
}

std::vector<uint8_t> AdrDevicePath(const std::vector<uint32_t> &displayIds) {
  std::vector<uint8_t> path;
  for (uint32_t id : displayIds) {
    path.insert(path.end(), {0x02, 0x03, 0x08, 0x00});
    for (int i = 0; i < 4; ++i) path.push_back(static_cast<uint8_t>(id >> (8 * i)));
  }
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return path;
}

// The board's 16 MiB SPI flash as the earlier boot phases leave it mapped below 4 GiB.
// Its main volume is the driver's own packaged volume, built with the simulator.
std::string BuiltInFlash() {
  return R"(
[flash]
size = 0x1000000
[flash.map]
offset = 0x1000
[[flash.region]]
type = "flash-map-id"
offset = 0x0
size = 0x20000
[[flash.region]]
type = "volume"
offset = 0x100000
size = 0xE00000
volume_file = ')" DXE_DEFAULT_VOLUME R"('
[[flash.region]]
type = "version"
offset = 0xF00000
size = 0x1000
bytes = "24 42 56 44 54 24"
versions = ["RVN1.05.2024-03-18", "AGESA RembrandtPI 1.0.0.8", "EC 2.14"]
)";
}

Scenario DefaultScenario() {
  static const Scenario board = [] {
    Scenario s = ParseOrThrow(BuiltInFlash(), "built-in", Scenario{});
    s.name = "default";
    s.description =
        "AMD APU board with the internal panel: controller 0x1002:0x1636, panel status bit set, 16 MiB flash";
    s.displayStatusByte = 0x02;
    s.spiFlash.catalogue = FlashCatalogueSpec{0, {GenericCatalogueEntry()}};
    // DXE as a board runs it: a module records its boot script, then SMM is locked.
    s.events = {"AppendBootScript", "DxeSmmReadyToLock"};
    return s;
  }();
  return board;
}

}  // namespace sim
